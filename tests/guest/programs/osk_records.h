/* The on-screen keyboard's dialog record and its one input field as the
   guest programs lay them out. */
#ifndef OSK_RECORDS_H
#define OSK_RECORDS_H

struct OskField {
    unsigned int unused[7];
    unsigned short* description;
    unsigned short* initial;
    unsigned int output_length;
    unsigned short* output;
    unsigned int result;
    unsigned int limit;
};

struct OskParams {
    unsigned int size;
    unsigned int unused[6];
    unsigned int result;
    unsigned int unused2[4];
    unsigned int field_count;
    struct OskField* field;
    unsigned int state;
    unsigned int last;
};

#endif
