/* drvmov.com: code, data and BSS in one segment from offset 100h, where
   DOS loads a .COM program, its first byte the start-up's; then the stack.
   The stack's size is the deepest the program's calls go (a reader of the
   control file, 4 KiB of it, on the way in; the new text, 2 KiB, on the way
   out), with room to spare: clang -fstack-usage on the DOS build tells. */
STACKSIZE = 0x1800;
SECTIONS {
	. = 0x100;
	.text : { *(.startup) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
	/DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
__stack_end = ALIGN(__bss_end, 16) + STACKSIZE;
/* The memory the program needs, in paragraphs from the start of its
   segment, where the program segment prefix is. */
__paragraphs = __stack_end / 16;
ASSERT(__stack_end <= 0xfff0, "drvmov.com: code, data, BSS and stack do not fit one segment")
