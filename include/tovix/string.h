// Byte-string and memory operations.  Where a name is shared with the C
// library the contract is the C library's; the rest are the kernel's own.
//
// The compiler emits calls to memcpy, memset, memmove and memcmp for
// structure copies and clears, so those four must stay with exactly these
// signatures and C linkage.
#pragma once

#include <tovix/types.h>

// A character of the 16-bit strings that firmware hands over.
using ucs2_char_t = u16;

extern "C" {

void *memcpy(void *to, const void *from, size_t n);
void *memmove(void *to, const void *from, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
// As memchr, but the end of the area (s + n) rather than NULL on no match.
void *memscan(void *s, int c, size_t n);
// First byte that is NOT the low byte of c, or NULL.
void *memchr_inv(const void *s, int c, size_t n);

char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t count);
// Copies what fits in size bytes, always terminated when size > 0;
// returns strlen(src), so a result >= size means truncation.
size_t strlcpy(char *dest, const char *src, size_t size);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
// dest must already hold a terminated string shorter than count.
size_t strlcat(char *dest, const char *src, size_t count);

// strcmp and strncmp return exactly -1, 0 or 1.
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
int strnicmp(const char *a, const char *b, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
char *strstr(const char *haystack, const char *needle);
char *strnstr(const char *s1, const char *s2, size_t len);
char *strpbrk(const char *s, const char *set);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strsep(char **s, const char *delims);

char *skip_spaces(const char *s);
// Cuts trailing white space in place; returns s past its leading white space.
char *strim(char *s);
// Equal, or equal but for one trailing newline on either side (sysfs input).
bool sysfs_streq(const char *a, const char *b);
// "1yY" -> true, "0nN" -> false (first byte only); else -EINVAL.
int strtobool(const char *s, bool *res);

// Characters of the decimal form of val, minus sign included.
int num_digits(int val);

size_t ucs2_strlen(const ucs2_char_t *s);
size_t ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
// Bytes (not characters) of s, counting at most maxlength bytes.
size_t ucs2_strsize(const ucs2_char_t *s, size_t maxlength);
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);

// Copies in kmalloc memory; NULL when out of memory or given NULL.
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);

} // extern "C"
