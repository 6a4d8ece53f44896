// Functions that no code calls by name: each is reached only through a
// pointer, kept in read-only data, in writable data or built in a register.
// The tables are defined in assembly so that the compiler cannot see through
// them and turn the indirect calls into direct ones.
typedef int (*operation)(int);

extern const operation rodata_ops[3];
extern operation data_ops[1];
int hooked_op(int value);

static volatile operation hook;
volatile int rodata_count = 3;

int main(void) {
    int total = 1;
    for (int i = 0; i < rodata_count; ++i) {
        total += rodata_ops[i](total);
    }
    total += data_ops[0](total);
    hook = hooked_op;
    return hook(total);
}
