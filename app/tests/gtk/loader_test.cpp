#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/gtk_loader.h"
#include "support.h"

namespace vantor::shell {
namespace {

// A program folder "<root>/bin" with "<root>/lib" beside it.
struct Tree {
  orlo::testing::TempDir root;
  std::string program() const { return root.path() + "/bin/vantor"; }
  std::string module() const { return root.path() + "/lib/vantor-shell-gtk.so"; }
  Tree() {
    orlo::testing::make_dirs(root.path() + "/bin");
    orlo::testing::make_dirs(root.path() + "/lib");
  }
};

TEST(GtkLoader, MapsTheModuleInLibBesideTheProgramAndGivesItsEntryPoint) {
  Tree tree;
  orlo::testing::make_symlink(VANTOR_STAND_IN_MODULE, tree.module());
  auto create = load_gtk_backend(tree.program());
  ASSERT_TRUE(create.ok()) << create.error().full_text();
  std::string error;
  EXPECT_EQ(create->create(nullptr, &error), nullptr);
  EXPECT_EQ(error, "stand-in backend");
}

TEST(GtkLoader, FailsNamingTheExactPathItTried) {
  struct Case {
    const char* what;
    std::string content;  // empty: no file at all
    std::string reason;   // part of the loader's reason
  };
  for (const Case& c : {Case{"missing", "", "No such file or directory"},
                        Case{"not a module", std::string(256, 'x'), "invalid ELF header"}}) {
    SCOPED_TRACE(c.what);
    Tree tree;
    if (!c.content.empty()) orlo::testing::write_file(tree.module(), c.content);
    auto create = load_gtk_backend(tree.program());
    ASSERT_FALSE(create.ok());
    const std::string text = create.error().full_text();
    EXPECT_EQ(create.error().message(),
              "cannot load the window backend " + tree.root.path() + "/bin/../lib/vantor-shell-gtk.so");
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

TEST(GtkLoader, NeverSearchesForTheModule) {
  // A module of that name in the working folder is not the program's, and a
  // program path that is not absolute finds nothing.
  Tree tree;
  orlo::testing::TempDir elsewhere;
  orlo::testing::make_symlink(VANTOR_STAND_IN_MODULE, elsewhere.path() + "/vantor-shell-gtk.so");
  const int saved = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  for (const std::string& program : {tree.program(), std::string("vantor"), std::string("bin/vantor")}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(load_gtk_backend(program).ok());
  }
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
}

}  // namespace
}  // namespace vantor::shell
