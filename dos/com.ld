/* drvmov.com: code, data and BSS in one segment from offset 100h, where
   DOS loads a .COM program, its first byte the start-up's. */
SECTIONS {
	. = 0x100;
	.text : { *(.startup) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(COMMON) __bss_end = .; }
	/DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}
