/*
 * Sets the host's environment variables in layers and keeps two heap lists of names,
 * space-separated, for export. Nearly every setenv here passes overwrite 0, so a value that is
 * already set wins. record_launch_keys must run before any env_file; otherwise variables from
 * env.txt would be counted as launch keys. export_key_lists publishes both lists and frees them,
 * and a later append starts a new list.
 */
#include "launcher/launch_env.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bundle_info.h"
#include "platform/file_util.h"

char *g_launch_keys = nullptr;
char *g_file_keys = nullptr;

namespace {

// Appends a name to a key list; running out of memory ends the launcher.
void append_key(char **list, const char *name) {
  size_t old = *list ? strlen(*list) : 0;
  size_t len = strlen(name);
  // The new size is the old text, a separating space when the list is not empty, the name and a
  // terminator. For example, "A" plus "BC" needs 1 + 1 + 2 + 1 = 5 bytes and yields "A BC".
  char *grown = static_cast<char *>(realloc(*list, old + (old ? 1 : 0) + len + 1));
  if (!grown) {
    fputs("[RED] launcher: out of memory\n", stderr);
    exit(1);
  }
  char *end = grown + old;
  if (old) *end++ = ' ';
  memcpy(end, name, len + 1);
  *list = grown;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Strips trailing spaces, tabs, carriage returns and line feeds in place.
void trim_end(char *s) {
  size_t n = strlen(s);
  while (n > 0 && (is_blank(s[n - 1]) || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = '\0';
}

void env_line(char *line, const char *path) {
  while (is_blank(*line)) line++;
  trim_end(line);
  // Leading blanks are already gone, so "  # x" is a comment too; a line starting with '=' has no
  // name.
  if (*line == '#' || *line == '=') return;
  char *eq = strchr(line, '=');
  if (!eq) return;
  *eq = '\0';
  // Only the name is trimmed: "K = v" sets K to " v".
  const char *value = eq + 1;
  char *key_end = eq;
  while (key_end > line && is_blank(key_end[-1])) *--key_end = '\0';
  // The key lists are split at spaces, so such a name could not be listed.
  if (strchr(line, ' ')) {
    fprintf(stderr, "launcher: env.txt line ignored: the name \"%s\" holds a space (%s)\n", line,
            path);
    return;
  }
  // A variable set by the launch environment or by an earlier file keeps its value and is not
  // listed.
  if (getenv(line)) return;
  setenv(line, value, 1);
  append_key(&g_file_keys, line);
  fprintf(stderr, "launcher: env %s=%s (%s)\n", line, value, path);
}

bool path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

void default_path(const char *name, const char *base, const char *leaf) {
  char path[kPathMax];
  make_path(path, sizeof path, "%s/%s", base, leaf);
  setenv(name, path, 0);
}

void default_existing_path(const char *name, const char *base, const char *leaf) {
  char path[kPathMax];
  make_path(path, sizeof path, "%s/%s", base, leaf);
  if (path_exists(path)) setenv(name, path, 0);
}

// Copies the template, replacing placeholders. False on a write error.
bool copy_programs(FILE *in, FILE *out, const char *c, const char *r, const char *d) {
  int ch;
  while ((ch = getc(in)) != EOF) {
    if (ch != '@') {
      putc(ch, out);
      continue;
    }
    int first = getc(in);
    int second = first == EOF ? EOF : getc(in);
    const char *path = nullptr;
    // Only the three placeholders are replaced; anything else is copied as read. The two
    // characters after '@' are written out without being checked again, so "@@R@" comes out
    // unchanged.
    if (second == '@') path = first == 'R' ? r : first == 'C' ? c : first == 'S' ? d : nullptr;
    if (path) {
      fputs(path, out);
      continue;
    }
    putc('@', out);
    if (first != EOF) putc(first, out);
    if (second != EOF) putc(second, out);
  }
  // Only write errors are checked here; the caller checks the template for read errors.
  return !ferror(out);
}

}  // namespace

plist_t setting_rules() {
  plist_t rules = bundle_info_value("TQSettings");
  return plist_value_is_array(rules) ? rules : nullptr;
}

void record_launch_keys() {
  plist_t rules = setting_rules();
  if (!rules) return;
  for (uint32_t i = 0; i < plist_array_get_size(rules); i++) {
    plist_t rule = plist_array_get_item(rules, i);
    char name[128];
    // A rule that is not a dictionary, or whose "env" is not a string that fits, is skipped.
    if (!plist_value_is_dict(rule) ||
        !plist_value_string(plist_dict_get_item(rule, "env"), name, sizeof name))
      continue;
    if (getenv(name)) append_key(&g_launch_keys, name);
  }
}

void env_file(const char *path) {
  FILE *f = open_regular_file(path);
  if (!f) return;
  // A line longer than 4095 bytes arrives in pieces, and each piece is parsed as a line of its
  // own.
  char line[4096];
  while (fgets(line, sizeof line, f)) env_line(line, path);
  fclose(f);
}

void export_key_lists() {
  // These two replace inherited values and are set to an empty string when no names were listed.
  setenv("TQ_ENV_FILE_KEYS", g_file_keys ? g_file_keys : "", 1);
  setenv("TQ_ENV_LAUNCH_KEYS", g_launch_keys ? g_launch_keys : "", 1);
  free(g_file_keys);
  free(g_launch_keys);
  g_file_keys = g_launch_keys = nullptr;
}

void launcher_defaults(const Bundle &b, const TitleFolders &f) {
  setenv("TQ_ROOT", f.root, 0);
  setenv("TQ_ROMFS", b.romfs, 0);
  setenv("TQ_SAVE", f.save, 0);
  setenv("TQ_TEMP", f.temp, 0);
  default_path("TQ_MSL_DIR", b.resources, "msl");
  default_path("TQ_FONT_DIR", b.tq, "font");
  // These three are set only when their file or folder exists.
  default_existing_path("TQ_NVN_SHMAP", b.tq, "shader_map.tsv");
  default_existing_path("TQ_AOC_DIR", b.resources, "aoc");
  default_existing_path("TQ_PSO_BUNDLE", b.resources, "pso");
  if (b.language[0]) setenv("TQ_LANG", b.language, 0);
  setenv("TQ_WINDOW", "1", 0);
  setenv("TQ_AUDIO", "1", 0);
}

void programs_table(const char *c, const char *r, const char *d) {
  char src[kPathMax], dst[kPathMax];
  make_path(src, sizeof src, "%s/tq/programs.tsv", r);
  make_path(dst, sizeof dst, "%s/programs.tsv", d);
  FILE *in = open_regular_file(src);
  if (!in) return;
  FILE *out = create_file(dst);
  if (!out) {
    fprintf(stderr, "[RED] launcher: cannot write %s\n", dst);
    fclose(in);
    return;
  }
  bool written = copy_programs(in, out, c, r, d);
  bool read_whole = !ferror(in);
  fclose(in);
  // A table that did not reach the disk whole is not announced to the host,
  // nor is one cut short by a read error of its template.
  if (close_created_file(out) != 0 || !written) {
    fprintf(stderr, "[RED] launcher: cannot write %s\n", dst);
    return;
  }
  if (!read_whole) {
    fprintf(stderr, "[RED] launcher: cannot read %s\n", src);
    return;
  }
  setenv("TQ_PROGRAMS", dst, 0);
}
