/* The import stubs of an application image, shared by every image built in
 * this tree. The image is freestanding: it reaches the firmware only through
 * these stubs. Each stub sits in the section ".stubs" and its name, NUL
 * terminated and in the same order, in ".stubnames", which is not loaded;
 * tools/appimg/appimg_pack.py turns each name into the tag the firmware's
 * export table is searched by, and the loader binds the stub to the
 * function when it loads the image. */
#ifndef APPIMG_IMPORT_H
#define APPIMG_IMPORT_H

#include <stdint.h>

struct stub {
    uint32_t word0;
    void *fn; /* the name's tag until the firmware binds it */
};

/* One stub per imported function, its name alongside for the packer. */
#define IMPORT(name)                                                                          \
    __attribute__((section(".stubs"), used)) struct stub stub_##name = {0, 0};                \
    __attribute__((section(".stubnames"), used)) static const char stubname_##name[] = #name;

/* Calls an imported function through its stub, as a pointer of the given type. */
#define CALL(name, type) ((type)stub_##name.fn)

#endif
