// sendrik's run: the command line, the console report, taking one slice out of the
// scanner data file and arranging it as the two sinograms. The tube mapping is tube_map.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sendrik.h"

int32_t slice_word[slice_words];
int32_t even32[list_len];
int32_t odd32[list_len];
int16_t even16[list_len];
int16_t odd16[list_len];
int16_t sino16[sino_cells];
int32_t true_new[sino_cells];

void fail(const char *msg) {
  std::fputs(msg, stdout);
  std::exit(1);
}

void write_file(const char *name, const void *data, size_t size, size_t count) {
  FILE *out = std::fopen(name, "wb");
  if (!out) {
    std::printf("error in writing %s \n", name);
    std::exit(1);
  }
  const bool written = std::fwrite(data, size, count, out) == count;
  // fclose flushes the buffer, so a full disk may show only here.
  if (std::fclose(out) != 0 || !written) {
    std::printf("error in writing %s \n", name);
    std::exit(1);
  }
}

// Skips white space, takes one optional sign and the digits after it; the value
// wraps modulo 2^32 into the signed 32-bit range. No digits give 0.
int32_t arg_to_int(const char *text) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + uint32_t(*p++ - '0');
  if (negative) v = 0u - v;
  return int32_t(v);
}

// Moves the stream on by the given number of words. A stream that cannot seek
// (a pipe) is read through instead, so it yields the same words as a seekable file.
static bool skip_words(FILE *in, int64_t words) {
  if (std::fseek(in, long(words * 4), SEEK_SET) == 0) return true;
  while (words > 0) {
    const size_t chunk = words < slice_words ? size_t(words) : size_t(slice_words);
    if (std::fread(slice_word, 4, chunk, in) != chunk) return false;
    words -= int64_t(chunk);
  }
  return true;
}

bool read_slice(FILE *in, int32_t filesize, int32_t slice_no) {
  // Words asked for: filesize / 4, truncated; the last 1 to 3 bytes of a size that
  // is no multiple of 4 are not read. 64-bit bounds, so no slice number can wrap
  // back into range.
  const int64_t asked = filesize > 0 ? filesize / 4 : 0;
  if (slice_no < 1) return false;
  const int64_t first = (int64_t(slice_no) - 1) * slice_words;
  if (first + slice_words > asked) return false;
  // Only the slice's own words are read: a scanner file can be far larger than one slice.
  if (!skip_words(in, first)) return false;
  return std::fread(slice_word, 4, slice_words, in) == size_t(slice_words);
}

void split_slice(int32_t *even_w, int32_t *odd_w, int16_t *even_h, int16_t *odd_h,
                 const int32_t *slice) {
  for (int32_t e = 0; e < list_len; ++e) {
    even_w[e] = slice[2 * e];
    odd_w[e] = slice[2 * e + 1];
    // The 16-bit list keeps the low half of each word; the high half is dropped.
    even_h[e] = int16_t(uint16_t(uint32_t(even_w[e]) & 0xFFFFu));
    odd_h[e] = int16_t(uint16_t(uint32_t(odd_w[e]) & 0xFFFFu));
  }
}

// The two sinograms take their halves from opposite lists: the 16-bit one puts the
// odd list left (columns 6..47) and the even list right (48..89), the 32-bit one the
// reverse. The 12 border columns of every row stay 0.
void arrange_short(int16_t *sino, const int16_t *even_h, const int16_t *odd_h) {
  for (int32_t i = 0; i < sino_cells; ++i) sino[i] = 0;
  for (int32_t r = 0; r < sino_side; ++r)
    for (int32_t k = 0; k < row_list_len; ++k) {
      sino[r * sino_side + first_data_col + k] = odd_h[r * row_list_len + k];
      sino[r * sino_side + second_half_col + k] = even_h[r * row_list_len + k];
    }
}

void arrange_prompt(int32_t *sino, const int32_t *even_w, const int32_t *odd_w) {
  for (int32_t i = 0; i < sino_cells; ++i) sino[i] = 0;
  for (int32_t r = 0; r < sino_side; ++r)
    for (int32_t k = 0; k < row_list_len; ++k) {
      sino[r * sino_side + first_data_col + k] = even_w[r * row_list_len + k];
      sino[r * sino_side + second_half_col + k] = odd_w[r * row_list_len + k];
    }
}

static const char help_text[] =
    "usage: sendrik filename filesize slice.no\n"
    "       sendrik -h | --help\n"
    "\n"
    "Takes slice slice.no (8064 signed 32-bit count words) out of the scanner data file\n"
    "filename and writes into the current folder RAW_data.raw, the slice as a 96 x 96\n"
    "sinogram (int16), and raw_proj, its counts on the 192 x 192 detector pairs (int32),\n"
    "which KORVE reconstructs.\n"
    "\n"
    "  filename    the scanner data file: little-endian int32 words, 8064 to a slice\n"
    "  filesize    how many bytes of the file count, for instance $(stat -c %s FILE)\n"
    "  slice.no    the slice to take, from 1\n"
    "  -h, --help  print this text and end; nothing is read or written\n"
    "\n"
    "The manual page tells the rest: man sendrik\n";

int sendrik_run(int argc, char **argv) {
  // Only the one word alone asks for help; every other command line is a run, as ever.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(help_text, stdout);
    return 0;
  }
  if (argc != 4) {
    const char *self = argc > 0 && argv[0] ? argv[0] : "";
    std::printf("Error: Using  %s filename filesize slice.no\n", self);
    return 1;
  }
  const char *filename = argv[1];
  const int32_t filesize = arg_to_int(argv[2]);
  const int32_t slice_no = arg_to_int(argv[3]);
  std::printf("The rirozUdo filename :%s\n", filename);
  std::printf("The filename size     :%d\n", filesize);
  std::printf("The slice number      :%d\n", slice_no);

  FILE *in = std::fopen(filename, "rb");
  if (!in) {
    std::printf("File can not found !!\n");
    std::printf("The total conts:: %d\n", 0);
    return 1;
  }
  const bool taken = read_slice(in, filesize, slice_no);
  // The input is closed before any output is opened, so an input that bears an
  // output's name is read before it is overwritten.
  std::fclose(in);
  if (!taken) fail("The slice number is out of range !!\n");
  std::printf("Making the Sinogram\n");

  split_slice(even32, odd32, even16, odd16, slice_word);
  arrange_short(sino16, even16, odd16);
  write_file("RAW_data.raw", sino16, sizeof sino16[0], sino_cells);
  arrange_prompt(true_new, even32, odd32);
  std::printf("Making Prompt Sinogram. OK OK \n");

  total_cnt = map_tubes(projection, true_new);
  write_raw_proj(projection);
  std::printf("The total conts:: %d\n", total_cnt);
  return 0;
}
