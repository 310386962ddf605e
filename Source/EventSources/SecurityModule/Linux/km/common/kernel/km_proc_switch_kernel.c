/*
 * Kernel side of the /proc switch: the number line a read of a switch (or any number file)
 * returns.
 */
#include <linux/kernel.h>

#include "../km_proc_switch.h"

ssize_t KmProcSwitch_ReadLine(char __user *buffer, size_t size, loff_t *pos,
			      int value)
{
	char text[16];
	int length = scnprintf(text, sizeof(text), "%d\n", value);

	return simple_read_from_buffer(buffer, size, pos, text, length);
}
