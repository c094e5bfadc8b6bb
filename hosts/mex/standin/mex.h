/* The project's stand-in for the host's array library, as a plug-in sees it.
 * Like the host's 32-bit compatible interface, extents are 32-bit and the
 * dimension operations carry the _700 suffix; the plain names map onto them
 * so that one adapter source compiles against this header, GNU Octave's and
 * MATLAB's. */
#ifndef BLOCKNLM_MEXHOST_MEX_H
#define BLOCKNLM_MEXHOST_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int mwSize;
typedef struct mxArray_tag mxArray;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* The five operations the filter's frame relies on. */
double* mxGetPr(const mxArray* array);
int mxGetNumberOfDimensions_700(const mxArray* array);
const int* mxGetDimensions_700(const mxArray* array);
double mxGetScalar(const mxArray* array);
mxArray* mxCreateNumericArray_700(int dimensionCount, const int* dimensions, mxClassID classId,
                                  mxComplexity complexity);

/* The queries and the error call that checking a call needs. */
mxClassID mxGetClassID(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
size_t mxGetNumberOfElements(const mxArray* array);
/* Does not return: the stand-in throws mexhost::HostError. */
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);

#define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#define mxGetDimensions mxGetDimensions_700
#define mxCreateNumericArray mxCreateNumericArray_700

#ifdef __cplusplus
}
#endif

#endif
