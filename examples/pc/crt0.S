/* Start-up of a kormalix PC target: kmx_main(data, size), then INT 21h
 * AH=4Ch with its result. Also the two functions gcc may call even in
 * freestanding code. */
	.text
	.globl _start
_start:
	cld
	pushl %ecx
	pushl %esi
	call kmx_main
	movb $0x4C, %ah
	int $0x21
	jmp _start

	.globl memset
memset:
	pushl %edi
	movl 8(%esp), %edi
	movl 12(%esp), %eax
	movl 16(%esp), %ecx
	movl %edi, %edx
	rep stosb
	movl %edx, %eax
	popl %edi
	ret

	.globl memcpy
memcpy:
	pushl %esi
	pushl %edi
	movl 12(%esp), %edi
	movl 16(%esp), %esi
	movl 20(%esp), %ecx
	movl %edi, %eax
	rep movsb
	popl %edi
	popl %esi
	ret

	.section .note.GNU-stack,"",@progbits
