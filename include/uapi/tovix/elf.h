// The 32-bit ELF records the program loader reads (the file header and the
// program headers) and those of relocatable objects the module loader and
// the build's module tool read (section headers, symbols, relocations);
// little-endian i386 layout as published.
#pragma once

typedef unsigned int Elf32_Addr;
typedef unsigned short Elf32_Half;
typedef unsigned int Elf32_Off;
typedef int Elf32_Sword;
typedef unsigned int Elf32_Word;

#define EI_NIDENT 16
#define EI_MAG0 0
#define EI_MAG1 1
#define EI_MAG2 2
#define EI_MAG3 3
#define EI_CLASS 4
#define EI_DATA 5
#define EI_VERSION 6
#define ELFMAG0 0x7f
#define ELFMAG1 'E'
#define ELFMAG2 'L'
#define ELFMAG3 'F'
#define ELFMAG "\177ELF"
#define SELFMAG 4
#define ELFCLASS32 1
#define ELFDATA2LSB 1
#define EV_CURRENT 1

#define ET_NONE 0
#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define ET_CORE 4

#define EM_386 3
#define EM_486 6

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_SHLIB 5
#define PT_PHDR 6
#define PT_TLS 7
#define PT_GNU_EH_FRAME 0x6474e550
#define PT_GNU_STACK 0x6474e551
#define PT_GNU_RELRO 0x6474e552

#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

typedef struct elf32_hdr {
    unsigned char e_ident[EI_NIDENT];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
} Elf32_Ehdr;

typedef struct elf32_phdr {
    Elf32_Word p_type;
    Elf32_Off p_offset;
    Elf32_Addr p_vaddr;
    Elf32_Addr p_paddr;
    Elf32_Word p_filesz;
    Elf32_Word p_memsz;
    Elf32_Word p_flags;
    Elf32_Word p_align;
} Elf32_Phdr;

static_assert(sizeof(Elf32_Ehdr) == 52);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_entry) == 24);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_phoff) == 28);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_phentsize) == 42);
static_assert(__builtin_offsetof(Elf32_Ehdr, e_phnum) == 44);
static_assert(sizeof(Elf32_Phdr) == 32);
static_assert(__builtin_offsetof(Elf32_Phdr, p_vaddr) == 8);
static_assert(__builtin_offsetof(Elf32_Phdr, p_filesz) == 16);
static_assert(__builtin_offsetof(Elf32_Phdr, p_flags) == 24);

// Section headers, symbols and relocations of relocatable objects.
#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

#define SHT_NULL 0
#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHT_INIT_ARRAY 14
#define SHT_FINI_ARRAY 15
#define SHT_PREINIT_ARRAY 16
#define SHT_GROUP 17

#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_NOTYPE 0
#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3
#define STT_FILE 4
#define ELF32_ST_BIND(info) ((info) >> 4)
#define ELF32_ST_TYPE(info) ((info) & 0xf)
#define ELF32_ST_INFO(bind, type) (((bind) << 4) + ((type) & 0xf))

#define R_386_NONE 0
#define R_386_32 1
#define R_386_PC32 2
#define ELF32_R_SYM(info) ((info) >> 8)
#define ELF32_R_TYPE(info) ((unsigned char)(info))
#define ELF32_R_INFO(sym, type) (((sym) << 8) + (unsigned char)(type))

typedef struct elf32_shdr {
    Elf32_Word sh_name;
    Elf32_Word sh_type;
    Elf32_Word sh_flags;
    Elf32_Addr sh_addr;
    Elf32_Off sh_offset;
    Elf32_Word sh_size;
    Elf32_Word sh_link;
    Elf32_Word sh_info;
    Elf32_Word sh_addralign;
    Elf32_Word sh_entsize;
} Elf32_Shdr;

typedef struct elf32_sym {
    Elf32_Word st_name;
    Elf32_Addr st_value;
    Elf32_Word st_size;
    unsigned char st_info;
    unsigned char st_other;
    Elf32_Half st_shndx;
} Elf32_Sym;

typedef struct elf32_rel {
    Elf32_Addr r_offset;
    Elf32_Word r_info;
} Elf32_Rel;

typedef struct elf32_rela {
    Elf32_Addr r_offset;
    Elf32_Word r_info;
    Elf32_Sword r_addend;
} Elf32_Rela;

static_assert(sizeof(Elf32_Shdr) == 40);
static_assert(__builtin_offsetof(Elf32_Shdr, sh_offset) == 16);
static_assert(__builtin_offsetof(Elf32_Shdr, sh_entsize) == 36);
static_assert(sizeof(Elf32_Sym) == 16);
static_assert(__builtin_offsetof(Elf32_Sym, st_info) == 12);
static_assert(__builtin_offsetof(Elf32_Sym, st_shndx) == 14);
static_assert(sizeof(Elf32_Rel) == 8);
static_assert(sizeof(Elf32_Rela) == 12);

// The 64-bit class: what a dump-capture kernel may be handed as the
// crashed system's core header.
#define ELFCLASS64 2
#define EM_X86_64 62

typedef unsigned long long Elf64_Addr;
typedef unsigned short Elf64_Half;
typedef unsigned long long Elf64_Off;
typedef unsigned int Elf64_Word;
typedef unsigned long long Elf64_Xword;

typedef struct elf64_hdr {
    unsigned char e_ident[EI_NIDENT];
    Elf64_Half e_type;
    Elf64_Half e_machine;
    Elf64_Word e_version;
    Elf64_Addr e_entry;
    Elf64_Off e_phoff;
    Elf64_Off e_shoff;
    Elf64_Word e_flags;
    Elf64_Half e_ehsize;
    Elf64_Half e_phentsize;
    Elf64_Half e_phnum;
    Elf64_Half e_shentsize;
    Elf64_Half e_shnum;
    Elf64_Half e_shstrndx;
} __attribute__((packed, aligned(4))) Elf64_Ehdr;

typedef struct elf64_phdr {
    Elf64_Word p_type;
    Elf64_Word p_flags;
    Elf64_Off p_offset;
    Elf64_Addr p_vaddr;
    Elf64_Addr p_paddr;
    Elf64_Xword p_filesz;
    Elf64_Xword p_memsz;
    Elf64_Xword p_align;
} __attribute__((packed, aligned(4))) Elf64_Phdr;

typedef struct elf64_note {
    Elf64_Word n_namesz;
    Elf64_Word n_descsz;
    Elf64_Word n_type;
} Elf64_Nhdr;

static_assert(sizeof(Elf64_Ehdr) == 64);
static_assert(__builtin_offsetof(Elf64_Ehdr, e_phoff) == 32);
static_assert(__builtin_offsetof(Elf64_Ehdr, e_ehsize) == 52);
static_assert(__builtin_offsetof(Elf64_Ehdr, e_phnum) == 56);
static_assert(sizeof(Elf64_Phdr) == 56);
static_assert(__builtin_offsetof(Elf64_Phdr, p_offset) == 8);
static_assert(__builtin_offsetof(Elf64_Phdr, p_memsz) == 40);
