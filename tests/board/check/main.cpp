// korrin-board-check: judges one recorded case of the emulated board.
//
//   korrin-board-check --cases            the cases it knows, in order
//   korrin-board-check CASE DIR           judges DIR, a case's files (run.sh)
//   korrin-board-check --trim DIR OUT     writes a small copy of DIR to OUT
//
// Judging prints one line a check ("ok   ", "FAIL ", "SKIP " or
// "INCONCLUSIVE ", then "CASE: ID: what it shows", and why when it did not
// pass), "time CASE: ..." lines with what was measured, and last
// "# counts PASSED FAILED SKIPPED INCONCLUSIVE". Exits 0 when every check
// passed, 1 when one failed, 3 when none failed but one was inconclusive,
// 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "cases.h"
#include "judge.h"
#include "record.h"

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--cases") == 0) {
        std::string names;
        for (const board::CaseSpec& c : board::cases())
            names += (names.empty() ? "" : " ") + c.name;
        std::printf("%s\n", names.c_str());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--trim") == 0) {
        const std::string why = board::trim(argv[2], argv[3]);
        if (!why.empty()) {
            std::fprintf(stderr, "korrin-board-check: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (argc != 3 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: korrin-board-check --cases | CASE DIR | --trim DIR OUT\n");
        return 2;
    }
    const board::CaseSpec* spec = board::findCase(argv[1]);
    if (spec == nullptr) {
        std::fprintf(stderr, "korrin-board-check: no case '%s'\n", argv[1]);
        return 2;
    }
    const board::Judgement j = board::judge(*spec, board::load(argv[2]));
    std::fputs(board::reportText(spec->name, j).c_str(), stdout);
    if (j.count(board::Verdict::Fail) > 0)
        return 1;
    return j.count(board::Verdict::Inconclusive) > 0 ? 3 : 0;
}
