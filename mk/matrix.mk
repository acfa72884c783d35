# The builds the project checks itself with, warnings as errors (CI runs both).
#
#   make build-matrix       korrin and korrin-image with g++ and clang at every
#                           build type and with dpkg-buildflags' flags, and
#                           korrin with the armhf and arm64 cross compilers at
#                           Release (scripts/build-matrix.sh; $(MATRIX_DIR))
#   make nettle4-test       nettle 4, built from $(NETTLE4_SNAPSHOT), then
#                           korrin, korrin-image and the digest's tests against it
#                           (scripts/nettle4-test.sh; $(NETTLE4_DIR))

MATRIX_DIR       ?= build-matrix
NETTLE4_SNAPSHOT ?= ../shared/builders/nettle-4.0.tar.xz
NETTLE4_DIR      ?= build-nettle4

.PHONY: build-matrix nettle4-test

build-matrix:
	JOBS=$(JOBS) scripts/build-matrix.sh $(MATRIX_DIR)

nettle4-test:
	JOBS=$(JOBS) scripts/nettle4-test.sh $(NETTLE4_SNAPSHOT) $(NETTLE4_DIR)
