/* A stand-in for the system's HEIF library, loaded by the tests in its place.
 * What it does is chosen by the first byte of the "file":
 *   'P' 3 x 2 image whose rows are padded to a stride of 20 bytes
 *   'E' read error with a message, 'N' read error without one,
 *   'X' read error whose message is not valid UTF-8,
 *   'D' decode error, 'Z' no plane, 'S' stride shorter than a row,
 *   'B' a primary image of 30000 x 30000 pixels.
 * A file with the major brand "heic" decodes as 8 x 8; "avif" fails to read. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct heif_error {
  int code;
  int subcode;
  const char* message;
};

struct heif_context {
  char mode;
};
struct heif_image_handle {
  char mode;
};
struct heif_image {
  char mode;
};

int fake_fail_alloc = 0;
int fake_live_objects = 0;

static struct heif_error ok = {0, 0, "Success"};
static uint8_t plane[2 * 20];

struct heif_context* heif_context_alloc(void) {
  static struct heif_context context;
  if (fake_fail_alloc) return NULL;
  ++fake_live_objects;
  return &context;
}

void heif_context_free(struct heif_context* context) {
  (void)context;
  --fake_live_objects;
}

struct heif_error heif_context_read_from_memory_without_copy(struct heif_context* context, const void* data,
                                                             size_t size, const void* options) {
  (void)options;
  const char* bytes = (const char*)data;
  struct heif_error error = {2, 100, "Invalid input: truncated box"};
  context->mode = size > 0 ? bytes[0] : 0;
  if (size >= 12 && memcmp(bytes + 8, "heic", 4) == 0) context->mode = '8';
  if (size >= 12 && memcmp(bytes + 8, "avif", 4) == 0) context->mode = 'E';
  if (context->mode == 'E') return error;
  if (context->mode == 'N') {
    error.message = NULL;
    return error;
  }
  if (context->mode == 'X') {
    error.message = "bad \xff byte";
    return error;
  }
  return ok;
}

struct heif_error heif_context_get_primary_image_handle(struct heif_context* context, struct heif_image_handle** out) {
  static struct heif_image_handle handle;
  handle.mode = context->mode;
  ++fake_live_objects;
  *out = &handle;
  return ok;
}

int heif_image_handle_get_width(const struct heif_image_handle* handle) {
  return handle->mode == 'B' ? 30000 : handle->mode == '8' ? 8 : 3;
}
int heif_image_handle_get_height(const struct heif_image_handle* handle) {
  return handle->mode == 'B' ? 30000 : handle->mode == '8' ? 8 : 2;
}

struct heif_error heif_decode_image(const struct heif_image_handle* handle, struct heif_image** out, int colorspace,
                                    int chroma, const void* options) {
  static struct heif_image image;
  struct heif_error error = {4, 200, "Unsupported feature: no decoder"};
  (void)options;
  if (handle->mode == 'D' || colorspace != 1 || chroma != 11) return error;
  image.mode = handle->mode;
  ++fake_live_objects;
  *out = &image;
  return ok;
}

const uint8_t* heif_image_get_plane_readonly(const struct heif_image* image, int channel, int* stride) {
  static uint8_t big[8 * 32];
  if (channel != 10 || image->mode == 'Z') return NULL;
  if (image->mode == '8') {
    memset(big, 255, sizeof big);
    *stride = 32;
    return big;
  }
  for (int i = 0; i < (int)sizeof plane; ++i) plane[i] = (uint8_t)(i % 20 < 12 ? i : 0xEE);
  *stride = image->mode == 'S' ? 8 : 20;
  return plane;
}

int heif_image_get_width(const struct heif_image* image, int channel) {
  return channel == 10 ? (image->mode == '8' ? 8 : 3) : -1;
}
int heif_image_get_height(const struct heif_image* image, int channel) {
  return channel == 10 ? (image->mode == '8' ? 8 : 2) : -1;
}

#ifndef FAKE_INCOMPLETE
void heif_image_release(const struct heif_image* image) {
  (void)image;
  --fake_live_objects;
}
#endif

void heif_image_handle_release(const struct heif_image_handle* handle) {
  (void)handle;
  --fake_live_objects;
}
