// Runs a test binary's cases inside one application object on the offscreen
// platform, with HOME in a temporary folder.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char **argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  char home[] = "/tmp/tq-ui-home-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  int status = RUN_ALL_TESTS();
  std::system((std::string("rm -rf '") + home + "'").c_str());
  return status;
}
