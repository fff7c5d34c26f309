// The 32-bit ELF records the program loader reads: the file header and the
// program headers, little-endian i386 layout as published.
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
