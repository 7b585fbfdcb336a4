# The recipes of ./kiln: recipe_COMMAND runs `./kiln COMMAND ARGS...` once kiln has entered the
# environment. They run at the checkout root with KILN_BUILD_DIR and KILN_JOBS set; in a shell
# of the environment (`./kiln shell`) they work as well after `source tools/recipes.sh`. Build
# types are the presets of CMakePresets.json, so every build here can be made without kiln.

# Configures build directory $1 from preset $2, with any further CMake arguments, when it is
# new or when the presets or the arguments differ from those of its last configuration (CMake
# itself reruns on edits to CMakeLists.txt, not on a changed preset). That configuration starts
# from a new cache, so that an option taken out of a preset does not live on in it; the objects
# stay, and the build remakes only what the new options change.
configure() {
    local build=$1 preset=$2 key
    shift 2
    key=$( { printf '%s\n' "$preset" "$@"; cat CMakePresets.json; } | sha256sum | cut -c1-16)
    if [ -f "$build/build.ninja" ] && [ "$(cat "$build/.kiln-configured" 2>/dev/null)" = "$key" ]; then
        return 0
    fi
    rm -f "$build/CMakeCache.txt"
    cmake --preset "$preset" -B "$build" "$@" >/dev/null || return 1
    echo "$key" >"$build/.kiln-configured"
}

# Runs ctest on build directory $1 under the environment of test preset $2 (what `ctest
# --preset` would do, but that writes its logs into the preset's own binaryDir).
run_ctest() {
    local build=$1 preset=$2 lines vars=()
    lines=$(python3 tools/preset_env.py "$preset") || return 1
    [ -z "$lines" ] || mapfile -t vars <<<"$lines"
    env "${vars[@]}" ctest --test-dir "$build" -j "$KILN_JOBS" --output-on-failure
}

# The module's search path for a build directory: the extension, then the helper package.
module_path() { echo "$PWD/$1/module:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"; }

# The extension and the C++ tests, in Release.
build() {
    configure "$KILN_BUILD_DIR" release || return 1
    cmake --build "$KILN_BUILD_DIR" -j "$KILN_JOBS" || return 1
}

recipe_build() { build; }

recipe_test() {
    case "${1:-}" in
        --sanitize) test_sanitized; return ;;
        --wheel) test_wheel; return ;;
    esac
    build || return 1
    local rc=0
    run_ctest "$KILN_BUILD_DIR" release || rc=1
    KILN_EMBREE_ISA_PRELOAD=$PWD/$KILN_BUILD_DIR/libkiln_embree_isa.so \
        PYTHONPATH=$(module_path "$KILN_BUILD_DIR") \
        python3 -m pytest -q -p no:cacheprovider tests/module || rc=1
    return $rc
}

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (the sanitizer options
# are the asan test preset's; tools/asan_pytest.py runs pytest under them), then the C++ tests
# under ThreadSanitizer.
test_sanitized() {
    local rc=0 asan=$KILN_BUILD_DIR-asan tsan=$KILN_BUILD_DIR-tsan
    configure "$asan" asan || return 1
    cmake --build "$asan" -j "$KILN_JOBS" || return 1
    run_ctest "$asan" asan || rc=1
    PYTHONPATH=$(module_path "$asan") python3 tools/asan_pytest.py -q -p no:cacheprovider \
        tests/module || rc=1
    configure "$tsan" tsan || return 1
    cmake --build "$tsan" -j "$KILN_JOBS" --target kiln_tests || return 1
    run_ctest "$tsan" tsan || rc=1
    return $rc
}

# The wheel built from scratch, repaired and installed (tests/module/test_wheel.py), with the
# user root that kiln mounts for it at $KILN_USER_ROOT; the checkout's module stays off the path.
test_wheel() {
    python3 -m pytest -q -p no:cacheprovider -m wheel tests/module/test_wheel.py
}

recipe_run() {
    [ "${1:-}" != -- ] || shift
    build >/dev/null || return 1
    PYTHONPATH=$(module_path "$KILN_BUILD_DIR") "$@"
}

recipe_demo() { recipe_run python3 -m kiln_renderer.demo "$@"; }

recipe_batch() { recipe_run python3 -m kiln_renderer batch "$@"; }

recipe_fuzz() {
    KILN_FUZZ_EXAMPLES=${KILN_FUZZ_EXAMPLES:-5000} \
        recipe_run python3 -m pytest -q -p no:cacheprovider tests/module/test_fuzz.py
}

recipe_bench() {
    local bench=$KILN_BUILD_DIR-bench
    configure "$bench" bench || return 1
    cmake --build "$bench" -j "$KILN_JOBS" || return 1
    PYTHONPATH=$(module_path "$bench") python3 bench/run.py --build-dir "$bench" "$@"
}

# The wheel of scikit-build-core, then made self-contained for machines without Embree.
recipe_wheel() {
    rm -rf dist "$KILN_BUILD_DIR-raw-wheel"
    CMAKE_BUILD_PARALLEL_LEVEL=$KILN_JOBS python3 -m build --no-isolation --wheel \
        --outdir "$KILN_BUILD_DIR-raw-wheel" . || return 1
    python3 tools/repair_wheel.py "$KILN_BUILD_DIR-raw-wheel"/*.whl --out dist || return 1
}

# The C++ sources as .clang-format lays them out: rewritten, or with --check only compared,
# naming each file that differs.
recipe_format() {
    local files file differ=0
    mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h' | sort)
    if [ "${1:-}" != --check ]; then
        clang-format -i "${files[@]}"
        return
    fi
    for file in "${files[@]}"; do
        clang-format --dry-run --Werror --ferror-limit=3 "$file" || differ=$((differ + 1))
    done
    if [ "$differ" -gt 0 ]; then
        echo "kiln: $differ of ${#files[@]} files differ from .clang-format (./kiln format rewrites them)" >&2
        return 1
    fi
    echo "kiln: ${#files[@]} files formatted as .clang-format says"
}

recipe_env() { echo "kiln: environment ready ($KILN_ENV_KIND)"; }

recipe_shell() {
    PYTHONPATH=$(module_path "$KILN_BUILD_DIR") exec bash -i
}
