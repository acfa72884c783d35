// A stand-in for the kernel's GPIO character device, for the test build: the
// program's ioctls on dev/gpiochipN go to korrin_fake_gpio_ioctl, which reads
// the chip from that file (a plain file in the test's directory) and writes
// what the program asked of a line to files beside it.
//
// A chip file holds one item a line:
//   label TEXT            the chip's label
//   lines N               how many lines it has
//   name OFFSET TEXT      a line's name
//   used OFFSET           a line held by another consumer: requests fail with EBUSY
//   fail WHAT ERRNO       the ioctl WHAT fails with ERRNO: chipinfo, lineinfo,
//                         request (on the chip), config or values (on a request)
//
// A request of line OFFSET of dev/gpiochipN is the file dev/gpiochipN.lineOFFSET,
// which records, one a line: "request" with the flags asked for ("as-is" for
// none) and the consumer, "output V" for a change to an output at level V,
// "set V" for a level; dev/gpiochipN.valueOFFSET holds the line's level as
// sysfs would show it ("0\n" or "1\n").
//
// As strict as the kernel where a slip would pass unseen otherwise: reserved
// words (padding) of a request, a configuration or a line information that
// are not zero fail with EINVAL, and a level set on a line that was not made
// an output fails with EPERM.
#pragma once

// Answers the GPIO ioctls as the kernel would for the fake chips; returns 0,
// or -1 with errno set.
int korrin_fake_gpio_ioctl(int fd, unsigned long request, void* argument);
