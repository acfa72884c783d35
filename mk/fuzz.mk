# libFuzzer runs of the HEX reader and the command line (fuzz/).
#
#   make fuzz [FUZZ_SECONDS=60] [FUZZ_TARGETS="hexfile options"]
#       builds $(FUZZ_BUILD_DIR) with clang, replays fuzz/regressions/<target>/
#       and fuzz/corpus/<target>/, then fuzzes each target in turn for
#       FUZZ_SECONDS. Fails when any target finds something; the input is left
#       in $(FUZZ_BUILD_DIR)/artifacts/<target>/.
#   make fuzz-replay
#       only the build and the replay: quick, for checking a fix.
#
# Fuzzing starts from a copy of the seed corpus in $(FUZZ_BUILD_DIR)/work/, so
# the committed corpus never grows. Reproduce a finding with
#   $(FUZZ_BUILD_DIR)/<target>_fuzz $(FUZZ_BUILD_DIR)/artifacts/<target>/crash-...
# and keep it in fuzz/regressions/<target>/ once it is fixed.

FUZZ_SECONDS   ?= 60
FUZZ_TARGETS   ?= hexfile options
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_CXX       ?= clang++
# Seconds one input may take before it counts as a hang.
FUZZ_TIMEOUT   ?= 10
FUZZ_ARGS      ?=

# Inputs longer than these add nothing the shorter ones cannot reach: a HEX
# file of 4 KiB holds hundreds of records, 512 bytes hold dozens of arguments.
FUZZ_MAX_LEN_hexfile := 4096
FUZZ_MAX_LEN_options := 512
# The lengths as shell assignments, for the loop over the targets.
FUZZ_LENS = $(foreach t,$(FUZZ_TARGETS),len_$(t)=$(FUZZ_MAX_LEN_$(t));)

FUZZ_ABS := $(CURDIR)/$(FUZZ_BUILD_DIR)

.PHONY: fuzz fuzz-build fuzz-replay

fuzz-build:
	@scripts/deps.sh fuzz
	cmake -S fuzz -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

# Each stored input once, every target even after one fails.
fuzz-replay: fuzz-build
	@failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  files=$$(find $(CURDIR)/fuzz/regressions/$$t $(CURDIR)/fuzz/corpus/$$t -type f 2>/dev/null | sort); \
	  [ -n "$$files" ] || { echo "fuzz-replay: $$t: no stored inputs"; failed="$$failed $$t"; continue; }; \
	  log=$(FUZZ_ABS)/replay-$$t.log; \
	  if (cd $(FUZZ_ABS) && ./$${t}_fuzz -timeout=$(FUZZ_TIMEOUT) $$files) >$$log 2>&1; then \
	    echo "fuzz-replay: $$t: $$(echo "$$files" | wc -l) stored inputs pass"; \
	  else \
	    tail -n 40 $$log; echo "fuzz-replay: $$t: a stored input fails (whole log: $$log)"; failed="$$failed $$t"; \
	  fi; \
	done; \
	[ -z "$$failed" ] || { echo "fuzz-replay: failed:$$failed"; exit 1; }

fuzz: fuzz-replay
	@failed=""; $(FUZZ_LENS) \
	for t in $(FUZZ_TARGETS); do \
	  eval "len=\$${len_$$t:-4096}"; \
	  work=$(FUZZ_ABS)/work/$$t; artifacts=$(FUZZ_ABS)/artifacts/$$t; \
	  rm -rf $$work; mkdir -p $$work $$artifacts; \
	  cp $(CURDIR)/fuzz/corpus/$$t/* $$work/; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  if (cd $(FUZZ_ABS) && ./$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	        -max_len=$$len -timeout=$(FUZZ_TIMEOUT) \
	        -dict=$(CURDIR)/fuzz/$$t.dict -artifact_prefix=$$artifacts/ \
	        -print_final_stats=1 $(FUZZ_ARGS) $$work); then \
	    echo "fuzz: $$t: nothing found"; \
	  else \
	    echo "fuzz: $$t: FOUND something, see $$artifacts/"; failed="$$failed $$t"; \
	  fi; \
	done; \
	[ -z "$$failed" ] || { echo "fuzz: findings in:$$failed"; exit 1; }
