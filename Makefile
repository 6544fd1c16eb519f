# Two commands do all the set-up on a fresh machine:
#   make example   build obel into .venv and annotate the demo set
#   make test      build obel and run every test
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
DEPS  := $(VENV)/.deps-installed

.PHONY: venv install example test test-clients pytest sanitize fuzz fuzz-smoke bench clean

venv: $(DEPS)
$(DEPS): requirements-dev.txt
	@[ -x $(PY) ] || "$$(tools/find-python)" -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

# A non-editable install with a kept build directory: rebuilds are incremental.
install: $(DEPS)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -Cbuild-dir=build/release .

DEMO := examples/demo

example: install
	$(VENV)/bin/obel annotate --v $(DEMO)/IGHV.fasta --d $(DEMO)/IGHD.fasta --j $(DEMO)/IGHJ.fasta \
	    -o build/demo.airr.tsv --report build/demo.report.html $(DEMO)/reads.fastq.gz
	@echo "table: build/demo.airr.tsv; its first rows:"
	@head -4 build/demo.airr.tsv | cut -f1,3-7,10-11 | column -t -s $$'\t'

test: install
	tools/run-tests

# The single-cell clients (scirpy, dandelion; about 1 GB) and their tests.
test-clients: install
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-clients.txt
	$(PY) -m pytest tests/test_cell_clients.py

pytest: install
	$(PY) -m pytest tests

# The pytest suite against an ASan + UBSan build of the modules.
sanitize: $(DEPS)
	tools/sanitize

# Long fuzz run: FUZZ_SECONDS per target (default 600).
fuzz: $(DEPS)
	tools/fuzz $(or $(FUZZ_SECONDS),600)

bench: install
	$(PY) bench/bench_vorn.py
	$(PY) bench/bench_prefilter.py
	$(PY) bench/bench_markup.py
	$(PY) bench/bench_annotate.py
	$(PY) bench/bench_accuracy.py
	$(PY) bench/bench_airr.py
	$(PY) bench/bench_row.py --base 5469083
	$(PY) bench/bench_search_same.py
	$(PY) bench/bench_trace.py
	$(PY) bench/bench_throughput.py
	$(PY) bench/bench_vorn_base.py
	$(PY) bench/bench_report.py --rows 1000000
	$(PY) bench/bench_extract.py
	$(PY) bench/bench_distributed.py
	$(PY) bench/bench_assemble.py

clean:
	rm -rf build $(VENV)
