/* The file status and directory-entry records of the PSP as the guest
   programs lay them out, and the calls that fill them. */
#ifndef IO_RECORDS_H
#define IO_RECORDS_H

struct Stat {
    unsigned int mode;
    unsigned int attributes;
    unsigned int size_low;
    unsigned int size_high;
    unsigned short times[24];
    unsigned int private_words[6];
};

struct Dirent {
    struct Stat stat;
    char name[256];
    unsigned int private_pointer;
    unsigned int reserved[3];
};

int sceIoGetstat(const char* path, struct Stat* stat);
int sceIoDopen(const char* path);
int sceIoDread(int fd, struct Dirent* entry);
int sceIoDclose(int fd);

#endif
