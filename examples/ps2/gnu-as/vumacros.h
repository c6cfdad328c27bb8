# A stand-in for the kit's vumacros.h, for GNU as: the two names a DSM
# texture source uses, and nothing more. It is ours, for tests and for GNU
# toolchains; with the PlayStation 2 Linux kit, the kit's own vumacros.h is
# the one to include.
#
# A DSM uses .DmaPackVif on its seventh line, before its own
# `.include "vumacros.h"`, so give this file to the assembler ahead of the DSM:
#
#   mipsel-linux-gnu-as -I gnu-as -o tex.o gnu-as/vumacros.h tex_.dsm
#
# The DSM's own .include then finds it again (-I) and the guard below makes
# that second reading a no-op.
.ifndef .Lquenvar_vumacros
.set .Lquenvar_vumacros, 1

# Packing data for the VIF is the kit's business; here it emits nothing.
.macro .DmaPackVif mode
.endm

# One data line: the later word of a pair first, as the converter writes it.
# The words land in memory in the order of the image (earlier, then later),
# as the converter's DSM reader reads them back, so the label points at the
# image's texel words, row 0 first.
.macro iyx later, earlier
        .word \earlier, \later
.endm

.endif
