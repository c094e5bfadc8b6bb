#!/usr/bin/env bash
# Checks the two ways blocknlm installs, as a user would take them, in a
# temporary folder that is removed at the end:
#   - pip: `pip install --no-build-isolation --no-index .` from the source tree
#     into a fresh venv (with Debian's packages: numpy and the rest), then the
#     package's metadata, blocknlm.__version__, the blocknlm command in the
#     venv's bin and a small denoise through both, to the last bit; and that
#     pip's build left nothing in the source tree;
#   - `cmake --install BUILD --prefix P`, whole and one component at a time:
#     P/bin/blocknlm, the Python package found with PYTHONPATH and its
#     metadata (the same as pip's), the Octave plug-ins and estimate_noise
#     with their help;
#   - the Octave package BUILD/blocknlm-VERSION.tar.gz: its DESCRIPTION, and
#     the same files, byte for byte, as `cmake --install --component octave`
#     (tests/octave/octavePackageTest.m installs it with pkg, under ctest).
# The one version (the VERSION file) must be CMake's, the metadata's, the
# module's, the command's and CITATION.cff's.
#
#   tests/packaging/check-install.sh [BUILD]    # BUILD: a Release build, default build
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source/build}" && pwd)
python=/usr/bin/python3
work=$(mktemp -d /tmp/blocknlm-packaging.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 PYTHONDONTWRITEBYTECODE=1

version=$(tr -d '[:space:]' < "$source/VERSION")
cacheValue() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
pythonDir=$(cacheValue BLOCKNLM_PYTHON_INSTALL_DIR)
octaveDir=$(cacheValue BLOCKNLM_OCTAVE_INSTALL_DIR)
if [[ -z $pythonDir || ! -x $build/blocknlm ]]; then
  echo "check-install: $build has no Python module or no blocknlm command; build it first:" \
    "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j 8" >&2
  exit 2
fi

passed=0
failed=0
# check NAME COMMAND...: runs COMMAND; its output is shown only when it fails.
check() {
  local name=$1 output
  shift
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    printf '%s\n' "$output" | sed 's/^/    /'
  fi
}

# What a pip build could leave in the source tree: setuptools' build folders,
# egg-info, an sdist or wheel folder, the compiled module beside the sources.
sourceLitter() {
  (cd "$source" && find . -maxdepth 3 \( -name '*.egg-info' -o -name .eggs \) -not -path './build*'
   cd "$source" && find build dist -maxdepth 1 \( -name 'lib.*' -o -name 'temp.*' -o -name 'bdist.*' \
     -o -name 'scripts-*' -o -name '*.whl' \) 2>/dev/null || true
   cd "$source" && find hosts/python/blocknlm \( -name '_core*' -o -name _version.py -o -name bin \)) | sort
}

# The metadata that pyproject.toml and the CMake install both write, in one form.
metadataSummary() {
  "$1" - <<'EOF'
import importlib.metadata as metadata, json
fields = metadata.metadata("blocknlm")
print(json.dumps({
    "fields": {key: fields[key] for key in ("Name", "Version", "Summary", "License", "Requires-Python")},
    "requires": sorted(item.replace(" ", "").replace("'", '"') for item in metadata.requires("blocknlm")),
    "extras": sorted(fields.get_all("Provides-Extra")),
}, sort_keys=True))
EOF
}

checkVersionRecords() {
  local cmakeVersion
  cmakeVersion=$(cacheValue CMAKE_PROJECT_VERSION)
  [[ $cmakeVersion == "$version" ]] || { echo "CMake's project version $cmakeVersion, VERSION $version"; return 1; }
  [[ $("$build/blocknlm" --version) == "blocknlm $version" ]] || { "$build/blocknlm" --version; return 1; }
  "$python" "$source/tests/packaging/checkCitation.py" "$source"
}

checkPipInstall() {
  "$python" -m venv --system-site-packages "$work/venv"
  "$work/venv/bin/pip" install --no-build-isolation --no-index "$source" > "$work/pip.log" 2>&1 \
    || { tail -40 "$work/pip.log"; return 1; }
}

checkSourceUntouched() {
  local after
  after=$(sourceLitter)
  [[ $after == "$litterBefore" ]] || { echo "the pip build left in $source:"; diff <(echo "$litterBefore") <(echo "$after"); return 1; }
}

checkPipVersions() {
  "$work/venv/bin/python" - "$version" "$work/venv" <<'EOF'
import importlib.metadata as metadata, sys, blocknlm
version, venv = sys.argv[1:]
assert blocknlm.__file__.startswith(venv + "/"), "blocknlm imported from %s, not from the venv" % blocknlm.__file__
assert metadata.version("blocknlm") == version, "metadata %s, VERSION %s" % (metadata.version("blocknlm"), version)
assert blocknlm.__version__ == version, "__version__ %s, VERSION %s" % (blocknlm.__version__, version)
fields = metadata.metadata("blocknlm")
assert fields["Requires-Python"] == ">=3.11" and fields["License"] == "MIT", dict(fields)
assert sorted(fields.get_all("Provides-Extra")) == ["dask", "nibabel", "zarr"], fields.get_all("Provides-Extra")
assert "numpy" in metadata.requires("blocknlm"), metadata.requires("blocknlm")
EOF
}

checkPipCommand() {
  local command=$work/venv/bin/blocknlm packaged status=0
  [[ $("$command" --version) == "blocknlm $version" ]] || { "$command" --version; return 1; }
  # denoise_files runs the package's own copy.
  packaged=$("$work/venv/bin/python" -c "import blocknlm.dask; print(blocknlm.dask._command_line())")
  [[ $packaged == "$work/venv/"*/blocknlm/bin/blocknlm ]] || { echo "denoise_files runs $packaged"; return 1; }
  [[ $("$packaged" --version) == "blocknlm $version" ]] || return 1
  # The command's own exit codes come through: 3 for an input that cannot be read.
  "$command" denoise "$work/absent.nii" "$work/out.nii" -q || status=$?
  [[ $status == 3 ]] || { echo "exit code $status for an absent input, not 3"; return 1; }
}

# A small phantom denoised by the venv's command, then by the venv's module
# and by a cmake-installed module: the same samples, and the command's record
# names the version.
checkPipDenoise() {
  "$work/venv/bin/blocknlm" phantom "$work/phantom.nii" --size 24,20,16 --noise-percent 3 --seed 1 || return 1
  "$work/venv/bin/blocknlm" denoise "$work/phantom.nii" "$work/command.nii" --datatype float64 -s 3 -q || return 1
  sameAsCommand "$work/venv/bin/python"
}
sameAsCommand() {
  "$1" - "$work" "$version" <<'EOF'
import sys, nibabel, numpy, blocknlm
work, version = sys.argv[1:]
written = nibabel.load(work + "/command.nii")
result = blocknlm.denoise(nibabel.load(work + "/phantom.nii").get_fdata(dtype=numpy.float64), search_radius=3)
assert numpy.array_equal(result, written.get_fdata(dtype=numpy.float64)), "the module's result differs from the command's"
record = written.header["descrip"].tobytes().decode()
assert record.startswith("blocknlm %s " % version), record
EOF
}

checkCmakeInstall() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; return 1; }
  [[ $("$prefix/bin/blocknlm" --version) == "blocknlm $version" ]] || { "$prefix/bin/blocknlm" --version; return 1; }
  PYTHONPATH=$prefix/$pythonDir "$python" - "$prefix" "$version" <<'EOF' || return 1
import importlib.metadata as metadata, sys, blocknlm
prefix, version = sys.argv[1:]
assert blocknlm.__file__.startswith(prefix + "/"), "blocknlm imported from %s" % blocknlm.__file__
assert blocknlm.__version__ == version and metadata.version("blocknlm") == version, \
    (blocknlm.__version__, metadata.version("blocknlm"))
EOF
  PYTHONPATH=$prefix/$pythonDir sameAsCommand "$python" || return 1
  local installed pipped
  installed=$(PYTHONPATH=$prefix/$pythonDir metadataSummary "$python")
  pipped=$(metadataSummary "$work/venv/bin/python")
  [[ $installed == "$pipped" ]] \
    || { printf "the CMake install's metadata differs from pip's:\n%s\n%s\n" "$installed" "$pipped"; return 1; }
  [[ -f $prefix/share/doc/blocknlm/LICENSE && -f $prefix/share/doc/blocknlm/CITATION.cff ]]
}

# The functions the octave component installs, each a MEX file with its help.
octaveFunctions=(kestal brenvik estimate_noise)

checkOctavePlugins() {
  local folder=$work/prefix/$octaveDir name
  for name in "${octaveFunctions[@]}"; do
    [[ -f $folder/$name.mex && -f $folder/$name.m ]] || { echo "no $folder/$name.mex or $name.m"; return 1; }
  done
  if ! command -v octave-cli > /dev/null; then return 0; fi
  octave-cli --no-gui --norc --no-history --quiet --eval "
    addpath('$folder');
    for name = {'kestal', 'brenvik', 'estimate_noise'}
      assert(strcmp(which(name{1}), ['$folder/' name{1} '.mex']), which(name{1}));
      assert(strncmp(strtrim(help(name{1})), upper(name{1}), numel(name{1})), help(name{1}));
    end
    volume = 10 + rand(12, 12, 12);
    plain = kestal(volume, 2, 1, 0.5);
    rician = brenvik(volume, 2, 1, 1.05 * estimate_noise(volume));
    assert(isequal(size(plain), [12 12 12]) && isequal(size(rician), [12 12 12]));
    assert(any(plain(:) ~= volume(:)) && any(rician(:) ~= plain(:)));"
}

# The archive's DESCRIPTION names VERSION, and its files are those the octave
# component installs: the functions in inst/ARCH/, COPYING the licence,
# doc/CITATION.cff the citation.
checkOctavePackage() {
  local archive=$build/blocknlm-$version.tar.gz unpacked=$work/octave-package installed=$work/octave-component
  local top=$unpacked/blocknlm-$version listed expected name architecture
  [[ -f $archive ]] || { echo "no $archive: build the blocknlm_octave_package target"; return 1; }
  mkdir -p "$unpacked"
  tar -xzf "$archive" -C "$unpacked" || return 1
  listed=$(cd "$unpacked" && find . -type f | sort)
  architecture=$(cd "$top/inst" && ls)
  expected=$(for name in COPYING DESCRIPTION INDEX pre_install.m doc/CITATION.cff; do echo "./blocknlm-$version/$name"; done
             for name in "${octaveFunctions[@]}"; do
               echo "./blocknlm-$version/inst/$architecture/$name.m"
               echo "./blocknlm-$version/inst/$architecture/$name.mex"
             done)
  [[ $listed == "$(sort <<< "$expected")" ]] \
    || { echo "the archive holds:"; echo "$listed"; echo "expected:"; sort <<< "$expected"; return 1; }
  grep -qx "Name: blocknlm" "$top/DESCRIPTION" && grep -qx "Version: $version" "$top/DESCRIPTION" \
    || { cat "$top/DESCRIPTION"; return 1; }
  cmake --install "$build" --prefix "$installed" --component octave > /dev/null || return 1
  for name in "${octaveFunctions[@]}"; do
    cmp "$top"/inst/*/"$name.mex" "$installed/$octaveDir/$name.mex" || return 1
    cmp "$top"/inst/*/"$name.m" "$installed/$octaveDir/$name.m" || return 1
  done
  [[ $(cd "$installed/$octaveDir" && ls | wc -l) == $((2 * ${#octaveFunctions[@]})) ]] \
    || { echo "the octave component installs more:"; ls "$installed/$octaveDir"; return 1; }
  cmp "$top/COPYING" "$installed/share/doc/blocknlm/LICENSE" && cmp "$top/doc/CITATION.cff" "$installed/share/doc/blocknlm/CITATION.cff"
}

# Each component alone installs its part and nothing else; the Python one
# replaces the metadata of an earlier version.
checkComponents() {
  local prefix=$work/components
  local earlier=$prefix/python/$pythonDir/blocknlm-0.0.1.dist-info component
  mkdir -p "$earlier"
  printf 'Metadata-Version: 2.1\nName: blocknlm\nVersion: 0.0.1\n' > "$earlier/METADATA"
  for component in python octave cli; do
    cmake --install "$build" --prefix "$prefix/$component" --component "$component" > /dev/null || return 1
  done
  [[ ! -e $prefix/python/bin && ! -e $prefix/python/$octaveDir && -x $prefix/python/$pythonDir/blocknlm/bin/blocknlm ]] \
    || { echo "--component python:"; (cd "$prefix/python" && find . -type f); return 1; }
  [[ $(cd "$prefix/python/$pythonDir" && echo blocknlm-*.dist-info) == "blocknlm-$version.dist-info" ]] \
    || { ls "$prefix/python/$pythonDir"; return 1; }
  [[ $(PYTHONPATH=$prefix/python/$pythonDir "$python" -c \
       "import importlib.metadata as m, blocknlm; print(m.version('blocknlm'), blocknlm.__version__)") == "$version $version" ]] \
    || return 1
  [[ -f $prefix/octave/$octaveDir/kestal.mex && -f $prefix/octave/$octaveDir/estimate_noise.mex \
     && ! -e $prefix/octave/bin && ! -e $prefix/octave/$pythonDir ]] \
    || { echo "--component octave:"; (cd "$prefix/octave" && find . -type f); return 1; }
  [[ -x $prefix/cli/bin/blocknlm && ! -e $prefix/cli/$pythonDir && ! -e $prefix/cli/$octaveDir ]] \
    || { echo "--component cli:"; (cd "$prefix/cli" && find . -type f); return 1; }
}

litterBefore=$(sourceLitter)
check "one version in VERSION, CMake, the command and CITATION.cff" checkVersionRecords
check "pip install --no-build-isolation --no-index . into a venv" checkPipInstall
check "pip's build leaves nothing in the source tree" checkSourceUntouched
check "the pip package's metadata and __version__" checkPipVersions
check "the venv's blocknlm command and the package's copy" checkPipCommand
check "the venv's command and module denoise alike" checkPipDenoise
check "cmake --install: the command, the Python package by PYTHONPATH, its metadata" checkCmakeInstall
if [[ -n $octaveDir ]]; then
  check "cmake --install: the Octave plug-ins, estimate_noise and their help" checkOctavePlugins
  # The archive is made wherever octave-config was found beside the headers.
  if [[ -n $(cacheValue OCTAVE_CONFIG) && $(cacheValue OCTAVE_CONFIG) != *NOTFOUND ]]; then
    check "the Octave package holds what --component octave installs" checkOctavePackage
  fi
fi
check "cmake --install --component python, octave, cli each alone" checkComponents
echo "packaging: $passed passed, $failed failed"
((failed == 0))
