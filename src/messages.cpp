// Every text the tool shows, and every message a run gives, in one place.
#include "messages.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "texts.h"

namespace text {

// The first entry alone is a format, printed with the version; the others go through fputs, so a %
// in them would show as it is. Korvan's usage() counts on there being exactly five entries.
const char* const usage[5] = {
    "KORVAN Version %1.3f\n",      "\n", "KORVAN -V \n", "KORVAN file_name # Produce KORVAN.txt \n",
    "KORVAN file_name new_file\n",
};

const char* const in_place_usage =
    "usage: korvan-in-place [-f] [-q] [-j N] [--check [-z]] [--] FILE...\n";
// Written with fputs right after in_place_usage, so this is plain text and not a format.
const char* const in_place_help =
    "Removes every carriage return (0x0D) from each FILE, in place: each ends up\n"
    "old or new, never part, with its owner, group, mode, ACL and attributes.\n"
    "Text only: a file with a control byte text never holds (NUL, 0x01...), or with\n"
    "CR line ends only, is left as it is; UTF-16 and UTF-32 stay in their encoding.\n"
    "\n"
    "  -f, --force    convert such files too\n"
    "  -q, --quiet    say nothing of files left as they are\n"
    "  -j, --jobs=N   convert N files at once (default: one per CPU; on Windows,\n"
    "                 one at a time); messages still come in the files' order\n"
    "      --check    convert nothing; list the files that would change\n"
    "  -z, --null     with --check, end each name listed with a NUL, not a\n"
    "                 newline, and list it as it is, for xargs -0\n"
    "  -h, --help     show this help\n"
    "      --version  show the version\n"
    "  -V             alone: show the version and the usage on stderr; status 1\n"
    "      --         end of options: every later argument is a FILE\n"
    "\n"
    "Exit status: 0 when every file was converted or left as it is, 1 when one\n"
    "failed; with --check, 0 when none would change, 1 when some would, 2 on a\n"
    "failure; 2 for a usage error.\n";
const char* const in_place_version = "korvan-in-place %1.3f\n";
const char* const in_place_dash_v = "korvan-in-place version %1.3f\n";
const char* const unknown_option = "%s: unknown option '%s'\n";
const char* const unknown_letter = "%s: unknown option '-%c'\n";
const char* const unknown_option_shown = "%s: unknown option %s\n";
const char* const try_help = "Try '%s --help' for more information.\n";
const char* const bad_jobs = "%s: invalid number of jobs: '%s'\n";
const char* const bad_jobs_shown = "%s: invalid number of jobs: %s\n";
const char* const missing_jobs = "%s: option '%s' needs a number of jobs\n";

// These reasons are fragments, without newline or full stop: a message puts them after "name: "
// and may add "; " and a further clause.
const char* const changed = "file changed while being converted";
const char* const another_took_name = "another file took its name while being converted";
const char* const shrank = "file shrank while being read";
const char* const grew = "file grew while being read";
const char* const not_regular = "not a regular file";
const char* const name_leads_elsewhere = "the name no longer leads to the file that was read";
const char* const unknown_error = "unknown error";
const char* const standard_output = "standard output";

std::string foreign_link(const std::string& link) {
  return "symbolic link of another user not followed: " + link;
}

namespace {

// There is no default case: one_byte leaves the switch and is named by the return below it.
const char* encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::utf16le:
      return "UTF-16LE";
    case Encoding::utf16be:
      return "UTF-16BE";
    case Encoding::utf32le:
      return "UTF-32LE";
    case Encoding::utf32be:
      return "UTF-32BE";
    case Encoding::one_byte:
      break;
  }
  return "text";
}

}  // namespace

// Turns the scan's flaw into the reason a file is left as it is; an empty string means no flaw was
// found. A NUL at offset 10 that counts as a binary byte gives "binary (byte 0x00 at offset 10)".
std::string not_text(const TextScan& scan) {
  const char* const name = encoding_name(scan.encoding());
  // Widened to long long so that it matches %lld below.
  const auto at = static_cast<long long>(scan.at());
  char note[128];
  switch (scan.flaw()) {
    case Flaw::binary_byte:
      std::snprintf(note, sizeof note, "binary (byte 0x%02X at offset %lld)", scan.value(), at);
      break;
    case Flaw::control:
      std::snprintf(note, sizeof note, "%s with control character U+%04X at offset %lld", name,
                    scan.value(), at);
      break;
    case Flaw::unpaired:
      std::snprintf(note, sizeof note, "%s with an unpaired surrogate at offset %lld", name, at);
      break;
    case Flaw::invalid:
      std::snprintf(note, sizeof note, "%s with an invalid code point 0x%X at offset %lld", name,
                    scan.value(), at);
      break;
    case Flaw::ragged_length:
      // With units of 2 bytes only one byte can be left over, hence "odd"; with units of 4, one to
      // three can.
      std::snprintf(
          note, sizeof note,
          scan.unit() == 2 ? "%s with an odd length" : "%s with a length not a multiple of 4",
          name);
      break;
    case Flaw::cr_only:
      return "CR line ends only";
    case Flaw::none:
      return {};
  }
  return note;
}

// Each of these is worded to stand before " is now " in now_at or " is " in kept_apart; the last
// one's closing comma ends its inserted clause there.
const char* const the_original = "the original";
const char* const the_old_output = "the old output";
const char* const the_file_in_its_name = "the file that had taken its name";
const char* const the_written_new_file = "the new file, written to meanwhile,";

namespace {

// One plain flag shared by all threads, with no lock: it has to be set before any thread that
// shows names starts. While it is false, name_shown returns names unchanged.
bool quoting = false;

// The length of the UTF-8 character that starts s (at most n bytes), or 0
// where no valid one does, or it is a C1 control (U+0080 to U+009F), which
// some terminals act on too.
std::size_t utf8_length(const unsigned char* s, std::size_t n) {
  // Reads s[0] without a test, so n must be at least 1.
  const unsigned char c = s[0];
  std::size_t length = 0;
  unsigned char low = 0x80;   // the second byte's bounds, which rule out
  unsigned char high = 0xBF;  // overlong forms, surrogates and past U+10FFFF
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    // C2 80 to C2 9F encode the C1 controls: C2 9B (U+009B) is turned down here, while C2 A0
    // (U+00A0) passes.
    if (c == 0xC2) low = 0xA0;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so that a character cut off at the end of the name is turned down
  // before s[1] is read.
  if (n < length || s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return length;
}

// How many bytes from s on (n in all) are shown as they are: one for a
// printable ASCII byte, a whole character for valid UTF-8; 0 for a byte to
// escape.
std::size_t plain_length(const unsigned char* s, std::size_t n) {
  // Control characters below 0x20 and DEL (0x7F) are the ASCII bytes to escape; a space is shown
  // as it is.
  if (s[0] < 0x80) return s[0] >= 0x20 && s[0] != 0x7F ? 1 : 0;
  return utf8_length(s, n);
}

// Appends one byte as an escape for use inside $'...'. Newline (10) takes letters[3] and gives \n;
// ESC (27) gives \033. Three octal digits are written even for small values, so that a digit
// following in the name cannot be read as part of the escape.
void escape(unsigned char c, std::string& out) {
  static const char letters[] = "abtnvfr";  // \a (7) to \r (13)
  if (c >= 7 && c <= 13) {
    out += '\\';
    out += letters[c - 7];
    return;
  }
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

}  // namespace

void names_quoted() { quoting = true; }

// Returns the name as it is when every character can be shown, even one with spaces or quotes.
// Otherwise it alternates '...' for plain runs with $'...' for escaped ones, as shells such as
// bash read them: a, newline, b becomes 'a'$'\n''b'. An empty name counts as plain.
std::string name_shown(const char* name) {
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  const std::size_t n = std::strlen(name);
  bool plain = true;
  for (std::size_t i = 0; plain && i < n;) {
    const std::size_t k = plain_length(s + i, n - i);
    // A length of 0 ends the loop through this flag; without it i would never advance.
    plain = k > 0;
    i += k;
  }
  if (!quoting || plain) return name;
  std::string out;
  for (std::size_t i = 0; i < n;) {
    if (plain_length(s + i, n - i) > 0) {
      out += '\'';
      // Steps by whole characters, so that a multibyte one is neither split nor tested from its
      // middle.
      for (std::size_t k; i < n && (k = plain_length(s + i, n - i)) > 0; i += k) {
        if (s[i] == '\'') {
          // A single quote cannot stand inside '...': this closes the quotes, adds an escaped
          // quote and opens them again.
          out += "'\\''";
        } else {
          out.append(name + i, k);
        }
      }
      out += '\'';
    } else {
      out += "$'";
      // Goes byte by byte and tests again after each, so that a valid character following a broken
      // sequence is still shown plainly.
      for (; i < n && plain_length(s + i, n - i) == 0; ++i) escape(s[i], out);
      out += '\'';
    }
  }
  return out;
}

std::string now_at(const char* reason, const char* what, const std::string& path) {
  return std::string(reason) + "; " + what + " is now " + name_shown(path);
}

std::string left_behind(const std::string& path) {
  return "new file left behind: " + name_shown(path);
}

// With an empty aside there is no second file to speak of, and the note ends after the converted
// file's name.
std::string kept_apart(const char* reason, const std::string& converted, const char* what,
                       const std::string& aside) {
  std::string note = std::string(reason) + "; the converted file is " + name_shown(converted);
  if (!aside.empty()) note += std::string("; ") + what + " is " + name_shown(aside);
  return note;
}

}  // namespace text

namespace korvan {

namespace {

// Why a file was refused, as korvan-in-place says it.
const char* reason_of(const Ending& ending) {
  // The most specific cause wins: a reason in words, then the system's error number, and the fixed
  // text only when neither is set.
  if (ending.reason != nullptr) return ending.reason;
  if (ending.error != 0) return std::strerror(ending.error);
  return text::name_leads_elsewhere;
}

// Where this thread's messages go: straight out, or kept for later.
thread_local Said* said_here = nullptr;

// Writes a message to to, or keeps it with this thread's file.
void put(FILE* to, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(FILE* to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (said_here == nullptr) {
    std::vfprintf(to, format, args);
  } else {
    // Anything not meant for stdout is kept as err, which holds the two streams apart until they
    // are written.
    std::string& kept = to == stdout ? said_here->out : said_here->err;
    va_list again;
    // Measuring uses up an argument list, so it runs on a copy and leaves args for the real
    // formatting.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length > 0) {
      const std::size_t at = kept.size();
      // One byte more than the text, for the NUL that vsnprintf writes; pop_back then removes it.
      // A message of 5 characters grows kept by 6, then shrinks it by 1, so the next one follows
      // directly.
      kept.resize(at + static_cast<std::size_t>(length) + 1);
      std::vsnprintf(kept.data() + at, static_cast<std::size_t>(length) + 1, format, args);
      kept.pop_back();
    }
  }
  va_end(args);
}

}  // namespace

// Affects the calling thread only. Returns the earlier target so that the caller can put it back;
// null means straight out. The pointer is kept but not owned, so said must live until another call
// replaces it.
Said* say_into(Said* said) {
  Said* const before = said_here;
  said_here = said;
  return before;
}

// Says how one file ended. A file left alone needs both program_ and a reason, as neither is
// tested for null there; with program_ set, other endings may lack a reason, since reason_of finds
// one.
void Messages::say(const Ending& ending, const char* left_behind) const {
  if (ending.outcome == Outcome::left_alone) {
    // A copy left beside the file is said even when quiet: it is the user's to remove.
    if (!quiet_ || left_behind != nullptr) {
      put(stderr, "%s: %s: %s, left as it is%s%s\n", program_,
          text::name_shown(ending.name).c_str(), ending.reason, left_behind != nullptr ? "; " : "",
          left_behind != nullptr ? left_behind : "");
    }
    return;
  }
  if (program_ != nullptr) {
    put(stderr, "%s: %s: %s%s%s\n", program_, text::name_shown(ending.name).c_str(),
        reason_of(ending), left_behind != nullptr ? "; " : "",
        left_behind != nullptr ? left_behind : "");
  } else if (ending.outcome == Outcome::refused) {
    // A file that cannot be opened, or used as asked, is named alone.
    if (left_behind != nullptr) {
      put(stderr, "%s: %s\n", ending.name, left_behind);
    } else {
      put(stderr, "%s\n", ending.name);
    }
  } else if (left_behind != nullptr) {
    put(stderr, "%s: %s; %s\n", ending.name, ending.reason, left_behind);
  } else {
    put(stderr, "%s: %s\n", ending.name, ending.reason);
  }
}

// With a program name the block and size are dropped for the plain system message; without one,
// the newline is added only when whole lines are asked for.
void Messages::no_memory(const char* name, Block block, std::int64_t size) const {
  if (program_ != nullptr) {
    no_memory(name);
    return;
  }
  put(stderr, "%s = malloc(size)\n%" PRId64 " bytes%s", block == Block::p ? "p" : "buffer", size,
      whole_lines_ ? "\n" : "");
}

void Messages::no_memory(const char* name) const {
  put(stderr, "%s: %s: %s\n", program_, text::name_shown(name).c_str(), std::strerror(ENOMEM));
}

void Messages::no_memory() const { put(stderr, "%s: %s\n", program_, std::strerror(ENOMEM)); }

// Returns 0 or the error number of the write. Since stdout is buffered, a failure such as a full
// disk may show only in flush_list, which is why check() calls that after the last name.
int Messages::would_change(const char* name, bool null_ended) {
  // Ended by a NUL, for xargs -0, the name goes as it is: no byte of it can
  // end it early.
  if (said_here != nullptr) {
    // The NUL is added as a char: appended as a string literal it would count as empty and add
    // nothing.
    said_here->out += null_ended ? std::string(name) + '\0' : text::name_shown(name) + '\n';
    return 0;
  }
  const bool written = null_ended ? std::fputs(name, stdout) >= 0 && std::putchar('\0') != EOF
                                  : std::printf("%s\n", text::name_shown(name).c_str()) >= 0;
  return written ? 0 : errno;
}

int Messages::flush_list() { return std::fflush(stdout) == 0 ? 0 : errno; }

// Takes the error as an argument because errno may have changed since: check() keeps the first one
// and reports it once, after all names.
void Messages::output_failed(int error) const {
  put(stderr, "%s: %s: %s\n", program_, text::standard_output, std::strerror(error));
}

void Messages::unknown_option(const char* option) const {
  // One that holds a control character is shown quoted as a name is, the
  // quotes its own.
  const std::string shown = text::name_shown(option);
  // Unchanged by name_shown means it has no quotes yet, so the format with quotes is used.
  if (shown == option) {
    put(stderr, text::unknown_option, program_, option);
  } else {
    put(stderr, text::unknown_option_shown, program_, shown.c_str());
  }
  put(stderr, text::try_help, program_);
}

void Messages::unknown_option(char letter) const {
  // Built as a string so that name_shown can judge the letter. Options are read byte by byte, so
  // an é in UTF-8 arrives as its first byte, 0xC3, which is no character alone and is shown as
  // '-'$'\303'.
  const char option[3] = {'-', letter, '\0'};
  if (text::name_shown(option) == option) {
    put(stderr, text::unknown_letter, program_, letter);
    put(stderr, text::try_help, program_);
  } else {
    unknown_option(option);
  }
}

void Messages::bad_jobs(const char* value) const {
  // Quoted as an unknown option is.
  const std::string shown = text::name_shown(value);
  if (shown == value) {
    put(stderr, text::bad_jobs, program_, value);
  } else {
    put(stderr, text::bad_jobs_shown, program_, shown.c_str());
  }
  put(stderr, text::try_help, program_);
}

// Needs no quoting: read_options passes only "-j" or an argument equal to "--jobs".
void Messages::missing_jobs(const char* option) const {
  put(stderr, text::missing_jobs, program_, option);
  put(stderr, text::try_help, program_);
}

}  // namespace korvan
