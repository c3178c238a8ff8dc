/* Instructions that the debugger's own decoder counts shorter than the
   processor does (movzx, imul with an immediate, x87), for the tests of
   stepping over them. The same code for the native backend (an i386 Linux
   program) and, with -DPC, for the pc backend; either ends with the sum of
   the three results as its exit status (34h + 15h + 2 = 75). */
#ifndef PC
#include <asm/unistd.h>  /* a 32-bit build: the i386 numbers */
#endif
	.text
	.globl _start
_start:
	movl $0x1234, %eax
	movzbl %al, %eax          /* 0F B6 C0: eax = 34h */
	movl $7, %ecx
	imull $3, %ecx, %edx      /* 6B D1 03: edx = 15h */
	fld1                      /* D9 E8 */
	fadd %st(0), %st          /* D8 C0: st = 2 */
	subl $4, %esp
	fistpl (%esp)             /* DB 1C 24 */
	popl %ebx                 /* ebx = 2 */
	.globl after
after:
	addl %eax, %ebx
	addl %edx, %ebx
#ifdef PC
	movl %ebx, %eax
	movb $0x4C, %ah
	int $0x21
#else
	movl $__NR_exit, %eax
	int $0x80
#endif
	hlt
