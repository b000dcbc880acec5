/* The tiny host built as a shared library, as a host loaded into another
 * program is: this program only calls into it. */
int tiny_host_main(int argc, char **argv);

int main(int argc, char **argv) {
  return tiny_host_main(argc, argv);
}
