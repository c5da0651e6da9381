# The commands a newcomer types. `make test` builds and tests every target; `make demo` runs the echo example.
PRESETS := linux linux-asan linux-tsan windows

FUZZ_SECONDS ?= 60

.PHONY: test deps demo fuzz $(addprefix test-,$(PRESETS)) clean

test: deps
	@status=0; for p in $(PRESETS); do \
	  echo "=== $$p ==="; scripts/run-preset.sh $$p || status=1; \
	done; \
	echo "=== fuzz (20 s) ==="; scripts/run-fuzz.sh 20 || status=1; \
	exit $$status

# The receive fuzzer for FUZZ_SECONDS (default 60).
fuzz: deps
	scripts/run-fuzz.sh $(FUZZ_SECONDS)

$(addprefix test-,$(PRESETS)): test-%: deps
	scripts/run-preset.sh $*

deps:
	@scripts/install-deps.sh

demo: deps
	@scripts/run-demo.sh

clean:
	rm -rf build
