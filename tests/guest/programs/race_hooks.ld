/* The kit's fixed layout, with the race_hooks program's call sites and game
   functions placed at the supported game's own addresses (offsets from the
   link base 0x08804000). The linker fails if the code before a place grows
   past it. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  text PT_LOAD;
  data PT_LOAD;
}

SECTIONS
{
  . = 0x08804000;
  .text : {
    KEEP(*(.text.start))
    . = 0x0418; KEEP(*(.placed.time))       /* returns to 0x08804428 */
    *(.text .text.*)
    . = 0xA150; KEEP(*(.placed.team))       /* returns to 0x0880E160 */
    . = 0x5C140; KEEP(*(.placed.race))      /* returns to 0x08860150 */
    . = 0x5C200; KEEP(*(.placed.rand_call)) /* returns to 0x08860218 */
    . = 0xDC558; KEEP(*(.placed.game))      /* seed 0x088E0558, rand 0x088E0568 */
  } :text
  .sceStub.text : { *(.sceStub.text) } :text
  .sceModuleInfo : { KEEP(*(.sceModuleInfo)) } :text
  .lib.ent : { __lib_ent_top = .; KEEP(*(.lib.ent)) __lib_ent_bottom = .; } :text
  .lib.stub : { __lib_stub_top = .; KEEP(*(.lib.stub)) __lib_stub_bottom = .; } :text
  .rodata.sceNid : { KEEP(*(.rodata.sceNid)) } :text
  .rodata : { *(.rodata .rodata.*) } :text

  . = 0x08804000 + ALIGN(. - 0x08804000, 0x10000);
  .data : { *(.data .data.*) } :data
  _gp = ALIGN(16) + 0x7FF0;
  .bss : { *(.bss .bss.* COMMON) } :data
  _end = .;

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.mdebug.*)
    *(.comment) *(.gnu.attributes) *(.note.*) *(.eh_frame*)
  }
}
