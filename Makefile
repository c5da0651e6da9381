# The commands a newcomer types. `make test` builds and tests every target; `make demo` runs the echo example.
PRESETS := linux linux-asan linux-tsan windows
# Root's PATH on a fresh Debian machine: the scripts must work with nothing else, so they run with this one.
export PATH := /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

.PHONY: test deps demo $(addprefix test-,$(PRESETS)) clean

test: deps
	@status=0; for p in $(PRESETS); do \
	  echo "=== $$p ==="; scripts/run-preset.sh $$p || status=1; \
	done; exit $$status

$(addprefix test-,$(PRESETS)): test-%: deps
	scripts/run-preset.sh $*

deps:
	@scripts/install-deps.sh

demo: deps
	@scripts/run-demo.sh

clean:
	rm -rf build
