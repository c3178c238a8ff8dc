/* The program's own breakpoint instructions, counted by its handler of
   SIGTRAP: without an argument INT3 (CCh) and then INT 3 (CDh 03h), with
   one INT 3 alone. It writes "traps N", N the handler's count, and exits
   with status 0. Both are eleven steps from the entry point. */
	.data
count:	.long 0
	/* rt_sigaction's struct: handler, flags (SA_SIGINFO | SA_RESTORER), restorer, mask */
act:	.long handler, 0x04000004, restorer, 0, 0
msg:	.ascii "traps "
digit:	.ascii "0\n"

	.text
	.globl _start
_start:
	movl (%esp), %edi           /* argc */
	movl $174, %eax             /* rt_sigaction(SIGTRAP, &act, 0, 8) */
	movl $5, %ebx
	movl $act, %ecx
	xorl %edx, %edx
	pushl %esi
	movl $8, %esi
	int $0x80
	popl %esi
	cmpl $1, %edi
	jne 1f
	int3
1:	int $3
	movl count, %eax
	addb %al, digit
	movl $4, %eax               /* write(1, msg, 8) */
	movl $1, %ebx
	movl $msg, %ecx
	movl $8, %edx
	int $0x80
	movl $1, %eax               /* exit(0) */
	xorl %ebx, %ebx
	int $0x80

handler:
	incl count
	ret
restorer:
	movl $173, %eax             /* rt_sigreturn */
	int $0x80
