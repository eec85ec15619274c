# Where the test plug-in bundles are built, and the compile definitions that tell tests and
# benchmarks their paths. An LV2 bundle's binary is lib<name>.so, a VST3 bundle's
# Contents/x86_64-linux/<name>.so. Include from any folder; the targets may be defined later.
set(VANTOR_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/test-plugins)

set(VANTOR_TEST_PLUGIN_DEFINITIONS
    VANTOR_TEST_EFFECT_VST3="${VANTOR_TEST_PLUGIN_DIR}/VST3/VantorTestEffect.vst3"
    VANTOR_TEST_EFFECT_LV2="${VANTOR_TEST_PLUGIN_DIR}/LV2/VantorTestEffect.lv2"
    VANTOR_TEST_SYNTH_VST3="${VANTOR_TEST_PLUGIN_DIR}/VST3/VantorTestSynth.vst3"
    VANTOR_TEST_SYNTH_LV2="${VANTOR_TEST_PLUGIN_DIR}/LV2/VantorTestSynth.lv2"
    VANTOR_TEST_MONO_VST3="${VANTOR_TEST_PLUGIN_DIR}/VST3/VantorTestMono.vst3"
    VANTOR_TEST_MONO_LV2="${VANTOR_TEST_PLUGIN_DIR}/LV2/VantorTestMono.lv2"
    VANTOR_TEST_FRAGILE_VST3="${VANTOR_TEST_PLUGIN_DIR}/VST3/VantorTestFragile.vst3"
    VANTOR_TEST_FILES_LV2="${VANTOR_TEST_PLUGIN_DIR}/LV2/VantorTestFiles.lv2")

# vantor_use_test_plugins (target): builds the bundles before target and tells it their paths.
function(vantor_use_test_plugins target)
    target_compile_definitions(${target} PRIVATE ${VANTOR_TEST_PLUGIN_DEFINITIONS})
    add_dependencies(${target} vantor_test_plugins)
endfunction()

# vantor_add_test_vst3_module (target bundle source): a bare .vst3 bundle whose module is built
# from one source file, for the faults that a broken plug-in brings (no factory, a crash).
function(vantor_add_test_vst3_module target bundle source)
    get_filename_component(name ${bundle} NAME_WE)
    add_library(${target} MODULE ${source})
    set_target_properties(${target} PROPERTIES
        PREFIX "" OUTPUT_NAME ${name}
        LIBRARY_OUTPUT_DIRECTORY ${bundle}/Contents/x86_64-linux)
endfunction()
