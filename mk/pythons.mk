# The pytest suite on the newer CPythons users run: 3.14 and 3.15 from a Debian sid chroot (Debian's
# own builds, with headers), and a free-threaded 3.13t built from source and run with the GIL off.
# Each is set up once and kept under $(BUILD) (git-ignored):
#   sid/                 the chroot (debootstrap, as root), with python3.14/3.15 and g++
#   sid/venv314 venv315  their venvs, inside the chroot
#   python313t-src/      CPython 3.13 from Debian trixie's source package, fetched with the chroot's apt
#   python313t/          that CPython built with --disable-gil and installed; its venv is venv/
SID_DIR     := $(BUILD)/sid
SID_MIRROR  ?= http://deb.debian.org/debian
# sid's Release file can be past its valid-until date; the host's CA bundle lets pip through the
# same TLS path as on the host.
SID_APT     := DEBIAN_FRONTEND=noninteractive apt-get -qq -y -o Acquire::Check-Valid-Until=false
SID_PACKAGES := g++ ca-certificates python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv
SID_ENV     := PIP_CERT=/etc/host-ca.crt SSL_CERT_FILE=/etc/host-ca.crt PIP_ROOT_USER_ACTION=ignore

# Runs a command in the chroot at $(1), the worktree bound at /src, with /proc and /dev. The mounts
# live in a private mount namespace, so they go away with it however the command ends.
sid_run = unshare --mount --propagation private sh -c 'mount --bind "$(CURDIR)" "$(1)/src" && \
  mount -t proc proc "$(1)/proc" && mount --rbind /dev "$(1)/dev" && \
  exec chroot "$(1)" env $(SID_ENV) sh -c "cd /src && $(2)"'

# debootstrap for the chroot; for 3.13t, the libraries behind the standard modules pip and the
# tests use (ssl, zlib, ctypes, ...).
DEB_PACKAGES += debootstrap libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev uuid-dev

# CPythons built on the host from a Debian source package, by tag: the version, the Debian suite
# whose source package it is, and the configure flags; each goes to $(BUILD)/python<tag>, its
# sources to $(BUILD)/python<tag>-src. A tag, its three lines, and `make python<tag>` builds it.
# (sid's python3.14 and python3.15 would be the next, but the mirror serves only their binary
# packages, not their sources: mk/wheels.mk says how their wheels are built instead.)
HOST_CPYTHONS          := 313t
CPYTHON_VERSION-313t   := 3.13
CPYTHON_SUITE-313t     := trixie
CPYTHON_CONFIGURE-313t := --disable-gil
# That CPython's interpreter, by tag: $(call host_cpython,314).
host_cpython = $(BUILD)/python$(1)/bin/python$(CPYTHON_VERSION-$(1))$(findstring t,$(1))

PY313T         := $(BUILD)/python313t
PY313T_PY      := $(call host_cpython,313t)
VENV313T       := $(PY313T)/venv
NEW_PYTHON_REQUIREMENTS := requirements-pythons.txt
# The tests to run (all by default), e.g. PYTESTS=tests/python/test_arrays.py
PYTESTS        ?= tests/python

.PHONY: sid-chroot $(addprefix python,$(HOST_CPYTHONS)) install-313t python314-test python315-test python313t-test bench-free-threaded

sid-chroot: $(SID_DIR)/.ready

$(SID_DIR)/.ready: | setup
	rm -rf $(SID_DIR) $(SID_DIR).tmp
	mkdir -p $(BUILD) && debootstrap --variant=minbase sid $(CURDIR)/$(SID_DIR).tmp $(SID_MIRROR)
	cp /etc/ssl/certs/ca-certificates.crt $(SID_DIR).tmp/etc/host-ca.crt
	cp /etc/resolv.conf $(SID_DIR).tmp/etc/resolv.conf
	mkdir -p $(SID_DIR).tmp/src
	$(call sid_run,$(SID_DIR).tmp,$(SID_APT) update && $(SID_APT) install --no-install-recommends $(SID_PACKAGES))
	mv $(SID_DIR).tmp $(SID_DIR)
	touch $@

# The venv in the chroot for one version: $(SID_DIR)/venvXYZ/.ready, X.Y taken from the name.
$(SID_DIR)/venv%/.ready: $(NEW_PYTHON_REQUIREMENTS) | $(SID_DIR)/.ready
	$(call sid_run,$(SID_DIR),python$(shell echo $* | sed 's/^3/3./') -m venv /venv$* && \
	  /venv$*/bin/python -m pip install -q --upgrade pip && \
	  /venv$*/bin/python -m pip install -q -r $(NEW_PYTHON_REQUIREMENTS))
	touch $@

# The extension built for that version into its venv (own incremental build tree), then the suite.
python314-test python315-test: python%-test: $(SID_DIR)/venv%/.ready
	$(call sid_run,$(SID_DIR),/venv$*/bin/python -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD)/py$* . && \
	  /venv$*/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_PARALLEL) $(PYTESTS))

# The source package, fetched by the chroot's apt (the host's release may not carry that version);
# only the upstream tarball is used.
$(foreach tag,$(HOST_CPYTHONS),$(BUILD)/python$(tag)-src/.ready): $(BUILD)/python%-src/.ready: | $(SID_DIR)/.ready
	rm -rf $(BUILD)/python$*-src $(SID_DIR)/python$*-src
	echo 'deb-src $(SID_MIRROR) $(CPYTHON_SUITE-$*) main' > $(SID_DIR)/etc/apt/sources.list.d/$(CPYTHON_SUITE-$*)-src.list
	$(call sid_run,$(SID_DIR),$(SID_APT) update && mkdir -p /python$*-src && \
	  cd /python$*-src && apt-get -qq source --download-only python$(CPYTHON_VERSION-$*))
	mv $(SID_DIR)/python$*-src $(BUILD)/python$*-src
	tar -xJf $(BUILD)/python$*-src/python$(CPYTHON_VERSION-$*)_*.orig.tar.xz -C $(BUILD)/python$*-src
	touch $@

# python313t, python314, python315: configured, built out of the source tree, and installed.
$(addprefix python,$(HOST_CPYTHONS)): python%: $(BUILD)/python%/.ready

$(foreach tag,$(HOST_CPYTHONS),$(BUILD)/python$(tag)/.ready): $(BUILD)/python%/.ready: $(BUILD)/python%-src/.ready | setup
	rm -rf $(BUILD)/python$* $(BUILD)/python$*-src/build
	mkdir -p $(BUILD)/python$*-src/build
	cd $(BUILD)/python$*-src/build && ../Python-*/configure -q $(CPYTHON_CONFIGURE-$*) --prefix=$(CURDIR)/$(BUILD)/python$* && \
	  $(MAKE) -s -j $(JOBS) && $(MAKE) -s install
	touch $@

$(VENV313T)/.ready: $(NEW_PYTHON_REQUIREMENTS) $(PY313T)/.ready
	$(call make_venv,$(PY313T_PY),3.13t,$(VENV313T),$(NEW_PYTHON_REQUIREMENTS))

install-313t: $(VENV313T)/.ready
	$(VENV313T)/bin/python -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(BUILD)/py313t .

# With the GIL kept off even were a module to ask for it (test_module checks that none does).
python313t-test: install-313t
	PYTHON_GIL=0 $(VENV313T)/bin/python -m pytest -q -p no:cacheprovider $(PYTEST_PARALLEL) $(PYTESTS)

# Threads each reading their own file against one thread reading them all: on 3.13t with the GIL
# off, then the same on the GIL build 3.13 for comparison (benchmarks/free_threaded_readers.py).
bench-free-threaded: install-313t install
	PYTHON_GIL=0 $(VENV313T)/bin/python benchmarks/free_threaded_readers.py
	$(VENV_PY) benchmarks/free_threaded_readers.py
