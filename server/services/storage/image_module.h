// C interface of the image module (libtessaryn_images.so), which the backend loads on first use.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// File name of the module; it lives in the folder of the program that loads it.
#define TESSARYN_IMAGES_MODULE "libtessaryn_images.so"
// Changes whenever a function below changes; the loader refuses a module of another version.
#define TESSARYN_IMAGES_ABI_VERSION 2

// Result codes. On failure the function stores a message in *error (free it with tessaryn_images_free).
enum {
  TESSARYN_IMAGES_OK = 0,
  TESSARYN_IMAGES_ERROR = 1,      // not decodable, not encodable, bad arguments
  TESSARYN_IMAGES_TOO_LARGE = 2,  // the image declares more pixels than the backend decodes
  TESSARYN_IMAGES_NO_MEMORY = 3,
};

int tessaryn_images_abi_version(void);

// Starts libvips (untrusted loaders blocked); later calls do nothing.
int tessaryn_images_start(char** error);

// Reads only the header of the encoded image.
int tessaryn_images_probe(const char* bytes, size_t len, int* width, int* height, char** error);

// Re-encodes the image in the format of `ext`. The box counts only when both max_width and max_height
// are given (non-null). On success *out (free it with tessaryn_images_free) holds *out_len bytes.
int tessaryn_images_reencode(const char* bytes, size_t len, const char* ext, const char* category, const int* max_width,
                             const int* max_height, int quality, char** out, size_t* out_len, char** error);

// Writes an upright JPEG copy of the image file `src` to `dst`, fitted inside box by box pixels.
int tessaryn_images_write_jpeg_copy(const char* src, const char* dst, int box, int quality, int optimize,
                                    int all_to_rgb, char** error);

// A profile picture: upright by EXIF orientation, the centred square of the shorter edge, shrunk with
// Lanczos to max_side when larger, encoded as `format` ("jpeg": RGB, quality 85, optimised; "png":
// RGB or RGBA; "gif"). On success *out (free it with tessaryn_images_free) holds *out_len bytes.
int tessaryn_images_make_avatar(const char* bytes, size_t len, const char* format, int max_side, char** out,
                                size_t* out_len, char** error);

// The image as an RGB JPEG of the given quality (optimised), for formats browsers cannot show (HEIC).
int tessaryn_images_to_jpeg(const char* bytes, size_t len, int quality, char** out, size_t* out_len, char** error);

// Frees a message or buffer handed out by this module.
void tessaryn_images_free(void* p);

#ifdef __cplusplus
}
#endif
