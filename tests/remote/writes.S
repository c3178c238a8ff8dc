/* Every kind of memory write that one traced instruction can make, on a
   stack and a data area of the program's own (so that the stack pane and
   the data pane are the same under every backend): the tests trace it and
   compare each screen. With any argument it first starts a thread that
   counts in `data` without end, and then traces only instructions that
   write nothing. Ends with status 0. */
	.data
	.balign 16
	.globl data
data:	.fill 64, 4, 0
	.balign 16
stack:	.fill 256, 4, 0x5a5a5a5a
stack_top:
	.balign 16
thread_stack: .fill 256, 4, 0
thread_top:

	.text
	.globl _start
_start:
	cmpl $1, (%esp)             /* argc */
	movl $stack_top, %esp
	jne counting
	movl $data, %edi
	movl $0x11111111, %eax
	pushl %eax                  /* a push */
	pushl $0x22222222           /* a push of an immediate */
	call 1f                     /* a call pushes the return address */
1:	movl $0x33333333, (%edi)    /* a store into the data window */
	.globl after_store
after_store:
	movl %eax, 4(%esp)          /* a store into the stack window through ESP */
	movl $0x44444444, %eax
	stosl                       /* a store through ES:EDI */
	movl $2, %ecx
	rep stosl                   /* a repeated one */
	pusha                       /* eight pushes */
	enter $8, $0
	leave
	movb $0x66, data+40         /* a byte */
	movw $0x7777, data+42       /* a word */
	fldpi
	.globl after_fldpi
after_fldpi:
	fstpt data+48               /* ten bytes */
	movl $266, %eax             /* clock_getres(CLOCK_MONOTONIC, data + 64): the kernel writes */
	movl $1, %ebx
	leal data+64, %ecx
	int $0x80
	movl $45, %eax              /* brk(0), then 8 KiB more: the heap grows */
	xorl %ebx, %ebx
	int $0x80
	leal 8192(%eax), %ebx
	movl $45, %eax
	int $0x80
	xorl %eax, %eax
	incl data+72                /* read, modify, write */
	.globl after_increment
after_increment:
	movl $1, %eax
	xorl %ebx, %ebx
	int $0x80

/* clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
   CLONE_SYSVSEM, thread_top): the new thread counts in data. */
counting:
	movl $120, %eax
	movl $0x50f00, %ebx
	movl $thread_top, %ecx
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
	int $0x80
	testl %eax, %eax
	jz 2f
3:	nop                         /* the first thread: nothing it does writes memory */
	addl $1, %ebx
	movl %ebx, %ecx
	jmp 3b
2:	incl data                   /* the second thread */
	jmp 2b
