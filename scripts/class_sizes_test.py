#!/usr/bin/env python3
"""class_sizes.py counts braces, not C++: each case is a small subsystem folder written the way
this code base writes classes, or a construct whose braces or colons could mislead the count,
with the lines each class must come to.

Usage: class_sizes_test.py
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import class_sizes  # noqa: E402

CASES = [
    ("definition in the header, members out of line in two sources",
     {"app.h": "namespace mra {\n"
               "class App final : public Sink {\n"
               " public:\n"
               "  App();\n"
               "  void run();\n"
               "};\n"
               "}  // namespace mra\n",
      "app.cpp": "namespace mra {\n"
                 "App::App()\n"
                 "    : a_(1),\n"
                 "      b_{2} {\n"
                 "  go();\n"
                 "}\n"
                 "\n"
                 "void App::run() { loop(); }\n"
                 "}  // namespace mra\n",
      "posix/app_posix.cpp": "std::string\n"
                             "App::name() const {\n"
                             "  return {};\n"
                             "}\n"},
     {"App": 5 + 5 + 1 + 4}),
    ("braces in comments, strings, characters, raw strings and directives",
     {"quote.h": "// class Fake {\n"
                 "#define OPEN {\n"
                 "struct Quote {\n"
                 "  const char* open = \"{\\\"\";  /* } */\n"
                 "  char close = '}';\n"
                 "  int many = 1'000; char brace = '{';\n"
                 "  const char* raw = R\"x(}\" };)x\";\n"
                 "};\n"},
     {"Quote": 6}),
    ("nested class, constructor, destructor and operators out of line",
     {"outer.h": "class Outer {\n"
                 "  struct Inner {\n"
                 "    void f();\n"
                 "  };\n"
                 "  Outer& operator=(const Outer&);\n"
                 "  bool operator()(int) const;\n"
                 "};\n",
      "outer.cpp": "void Outer::Inner::f() {}\n"
                   "Outer::~Outer() {\n"
                   "}\n"
                   "Outer& Outer::operator=(const Outer&) { return *this; }\n"
                   "bool Outer::operator()(int x) const {\n"
                   "  return x < 2;\n"
                   "}\n"
                   "void mra::Outer::g() {}\n"},
     {"Outer": 7 + 2 + 1 + 3 + 1, "Outer::Inner": 3 + 1}),
    ("template class, members out of line in its header",
     {"queue.h": "template <typename T, typename = void>\n"
                 "class Queue {\n"
                 "  void push(T item);\n"
                 "};\n"
                 "\n"
                 "template <typename T, typename U>\n"
                 "void Queue<T, U>::push(T item) {\n"
                 "  items_.push_back(std::move(item));\n"
                 "}\n"},
     {"Queue": 3 + 4}),
    ("what is not a class: declarations, enums, a returned struct, free functions, initialisers",
     {"misc.h": "class Ahead;\n"
                "struct Friendly {\n"
                "  friend class Ahead;\n"
                "  enum class Mode : int { a, b };\n"
                "};\n"
                "enum class Kind { one };\n"
                "struct tm to_tm(long t) {\n"
                "  return {};\n"
                "}\n"
                "Friendly::Mode mode_of(int) { return {}; }\n"
                "const auto table = std::map<int, int>{{1, 2}};\n"
                "auto run = [] { struct Local {}; };\n"},
     {"Friendly": 4}),
    ("a class a source keeps for itself, members inline and its own out of line",
     {"parser.cpp": "namespace {\n"
                    "class Parser {\n"
                    " public:\n"
                    "  explicit Parser(std::string_view t) : text_{t} {}\n"
                    "  int parse() {\n"
                    "    if (text_.empty()) { return 0; }\n"
                    "    return 1;\n"
                    "  }\n"
                    "  int other();\n"
                    " private:\n"
                    "  std::string_view text_;\n"
                    "};\n"
                    "int Parser::other() { return 2; }\n"
                    "}  // namespace\n"},
     {"Parser": 11 + 1}),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as folder:
        for name, text in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return {"::".join(name): lines for (_, name), lines in class_sizes.subsystem_classes(folder).items()}


def main():
    failures = []
    for title, files, expected in CASES:
        got = run_case(files)
        if got != expected:
            failures.append(f"{title}: expected {expected}, got {got}")
    # The folder's line: the largest class, and none in a folder without classes.
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "free.h"), "w") as f:
            f.write("int twice(int x) { return 2 * x; }\n")
        if class_sizes.largest(folder) is not None:
            failures.append("a folder without classes has a largest class")
        with open(os.path.join(folder, "two.h"), "w") as f:
            f.write("struct Small {};\nclass Big {\n  int x;\n};\n")
        if class_sizes.largest(folder) != ("Big", 3):
            failures.append(f"largest of Small and Big: {class_sizes.largest(folder)}")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(CASES) + 2} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
