// Host test build only: kernel library names that the host C library also
// exports get a private spelling, so the test program keeps the host's own
// routines for itself and the tests call ours.  Append a line when the
// kernel gains a routine whose name the C library shares.
#pragma once
#define memcpy tovix_memcpy
#define memmove tovix_memmove
#define memset tovix_memset
#define memcmp tovix_memcmp
#define memchr tovix_memchr
#define memscan tovix_memscan
#define bcmp tovix_bcmp
#define strlen tovix_strlen
#define strnlen tovix_strnlen
#define strcpy tovix_strcpy
#define strncpy tovix_strncpy
#define strlcpy tovix_strlcpy
#define strcat tovix_strcat
#define strncat tovix_strncat
#define strlcat tovix_strlcat
#define strcmp tovix_strcmp
#define strncmp tovix_strncmp
#define strcasecmp tovix_strcasecmp
#define strncasecmp tovix_strncasecmp
#define strchr tovix_strchr
#define strchrnul tovix_strchrnul
#define strrchr tovix_strrchr
#define strnchr tovix_strnchr
#define strstr tovix_strstr
#define strnstr tovix_strnstr
#define strpbrk tovix_strpbrk
#define strsep tovix_strsep
#define strspn tovix_strspn
#define strcspn tovix_strcspn
#define strdup tovix_strdup
#define strndup tovix_strndup
#define strim tovix_strim
#define skip_spaces tovix_skip_spaces
#define sprintf tovix_sprintf
#define snprintf tovix_snprintf
#define vsprintf tovix_vsprintf
#define vsnprintf tovix_vsnprintf
#define sscanf tovix_sscanf
#define vsscanf tovix_vsscanf
#define bsearch tovix_bsearch
#define sort tovix_sort
#define tolower tovix_tolower
#define toupper tovix_toupper
#define isdigit tovix_isdigit
#define isxdigit tovix_isxdigit
#define isspace tovix_isspace
#define isalpha tovix_isalpha
#define isalnum tovix_isalnum
#define isupper tovix_isupper
#define islower tovix_islower
#define isprint tovix_isprint
#define ispunct tovix_ispunct
#define iscntrl tovix_iscntrl
#define isgraph tovix_isgraph
#define isascii tovix_isascii
#define toascii tovix_toascii
#undef _tolower
#define _tolower tovix__tolower
#define __ctzsi2 tovix___ctzsi2
#define __ctzdi2 tovix___ctzdi2
#define __clzsi2 tovix___clzsi2
#define __clzdi2 tovix___clzdi2
