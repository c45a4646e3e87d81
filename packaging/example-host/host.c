/* example-host FILE.tif: imports one TIFF file with the mora_tif filter, as a document host does, and prints the
 * picture's bounds. */
#include <mora_tif.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE.tif\n", argv[0]);
    return 2;
  }
  HostFileSpec fileSpec;
  memset(&fileSpec, 0, sizeof fileSpec);
  if (strlen(argv[1]) >= sizeof fileSpec.path) {
    fprintf(stderr, "%s: the path is longer than a host can pass\n", argv[1]);
    return 1;
  }
  strcpy(fileSpec.path, argv[1]);

  HGLOBAL prefs = NULL;
  if (GetFilterInfo(0, NULL, &prefs) != 2) {
    fprintf(stderr, "the filter gave no preference block\n");
    return 1;
  }
#if defined(_WIN32)
  HDC refDC = GetDC(NULL);
#else
  HDC refDC = MoraCreateReferenceDC(96, 96, 1, 32);
#endif
  HostPictInfo picture;
  uint16_t status = ImportGR(refDC, &fileSpec, &picture, prefs);
  if (status == StatusOk) {
    printf("bounds %d %d %d %d, %u units per inch, metafile of %u bytes\n", (int)picture.bounds.left,
           (int)picture.bounds.top, (int)picture.bounds.right, (int)picture.bounds.bottom,
           (unsigned)picture.unitsPerInch, (unsigned)GetMetaFileBitsEx(picture.metafile, 0, NULL));
    DeleteMetaFile(picture.metafile);
  } else {
    printf("status %u\n", (unsigned)status);
  }
#if defined(_WIN32)
  ReleaseDC(NULL, refDC);
#else
  DeleteDC(refDC);
#endif
  GlobalFree(prefs);
  return status == StatusOk ? 0 : 1;
}
