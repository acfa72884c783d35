// A stand-in for the kernel's GPIO character device, for the test build: the
// program's ioctls on dev/gpiochipN go to korrin_fake_gpio_ioctl, which reads
// the chip from that file (a plain file in the test's directory) and writes
// what the program asked of a line to files beside it; what a device node is
// it asks korrin_fake_gpio_stat.
//
// A chip file holds one item a line:
//   label TEXT            the chip's label
//   lines N               how many lines it has
//   name OFFSET TEXT      a line's name
//   used OFFSET [WHO]     a line held by another consumer (named WHO, if given):
//                         requests fail with EBUSY
//   fail WHAT ERRNO       the ioctl WHAT fails with ERRNO: chipinfo, lineinfo,
//                         request (on the chip), config or values (on a request)
//   node file             the node is a plain file, no device at all
//   node other            the node is a character device of another driver:
//                         every GPIO ioctl fails with ENOTTY
// Without a node item the file stands for a GPIO chip's character device,
// numbered after the file's inode: two hard links are one device, a
// symbolic link is a symbolic link.
//
// A request of line OFFSET of dev/gpiochipN is the file dev/gpiochipN.lineOFFSET,
// which records, one a line, everything the program asked:
//   request FLAGS ATTRS consumer=NAME   a request
//   config FLAGS ATTRS                  a configuration of the request
//   set V                               a level set (the line's value bit)
// FLAGS are the line flags by name (input, output, active-low, open-drain,
// open-source, edge-rising, edge-falling, pull-up, pull-down, bias-disabled,
// realtime, hte, or "as-is" for none); ATTRS each attribute with its mask:
// flags=FLAGS/MASK, values=BITS/MASK, debounce=USus/MASK.
// dev/gpiochipN.valueOFFSET holds the line's physical level ("0\n" or
// "1\n"; an active-low line shows the opposite of its value), and
// dev/gpiochipN.flagsOFFSET the flags in force.
//
// As strict as the kernel: a request or configuration with reserved words
// (padding) that are not zero, unknown or contradictory flags, a drive flag
// without output, a bias without a direction, an edge or debounce without
// input, more attributes than there is room for, fails with EINVAL; so does a
// line information with padding, and a level set whose mask holds none of the
// request's lines. A line made an output without a value in an attribute
// whose mask covers it is driven to 0, as the kernel does. A level set on a
// line that is not an output fails with EPERM; a line this process holds
// already is busy.
#pragma once

#include <sys/stat.h>

// Answers the GPIO ioctls as the kernel would for the fake chips; returns 0,
// or -1 with errno set.
int korrin_fake_gpio_ioctl(int fd, unsigned long request, void* argument);

// Answers stat (or lstat when follow is false) as the device nodes of the
// fake chips would; returns 0, or -1 with errno set.
int korrin_fake_gpio_stat(const char* path, struct stat* st, bool follow);
