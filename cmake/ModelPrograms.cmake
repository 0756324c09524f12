# The model server and the speech tool beside fennu-desktop, and the tiny models the tests run them
# on. The programs come from a cache shared by every build folder (scripts/model-programs), so a
# second build folder only copies them; the first build of a source version takes long.
option(FENNU_MODEL_PROGRAMS "Build llama-server and whisper-cli beside fennu-desktop" ON)
# By default their CPU code targets the processor that builds them; a copy meant for other machines
# needs every variant, chosen at run time.
option(FENNU_PROGRAMS_ALL_CPUS "Build the model programs for every x86-64 processor" OFF)

set(FENNU_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/apps/desktop)
set(FENNU_LLAMA_SERVER ${FENNU_PROGRAMS_DIR}/llama-server)
set(FENNU_WHISPER_CLI ${FENNU_PROGRAMS_DIR}/whisper-cli)
set(FENNU_TEST_MODELS_DIR ${CMAKE_BINARY_DIR}/test-models)

if(FENNU_MODEL_PROGRAMS)
  file(GLOB FENNU_PROGRAM_PATCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/programs/*.patch)
  set(stamp ${CMAKE_BINARY_DIR}/model-programs.stamp)
  set(cpus_flag)
  set(cpus_mark ${CMAKE_BINARY_DIR}/model-programs-cpus)
  if(FENNU_PROGRAMS_ALL_CPUS)
    set(cpus_flag --all-cpus)
  endif()
  # A change of the option rebuilds the stamp.
  file(CONFIGURE OUTPUT ${cpus_mark} CONTENT "${FENNU_PROGRAMS_ALL_CPUS}\n")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/model-programs ${FENNU_PROGRAMS_DIR} ${cpus_flag}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/model-programs ${FENNU_PROGRAM_PATCHES} ${cpus_mark}
    COMMENT "llama-server and whisper-cli (built once per source version, then copied from the cache)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(fennu_model_programs ALL DEPENDS ${stamp})

  if(FENNU_BUILD_TESTS)
    set(FENNU_TEST_MODEL_FILES
      embed-text.gguf embed-vision.gguf rerank-text.gguf rerank-vision.gguf chat.gguf chat-large.gguf
      chat-bytes.gguf chat-cites.gguf whisper.bin whisper-ends.bin rerank-head.gguf test-models.json)
    list(TRANSFORM FENNU_TEST_MODEL_FILES PREPEND ${FENNU_TEST_MODELS_DIR}/ OUTPUT_VARIABLE outputs)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/models/make_models.py
              --llama-tree-file ${FENNU_PROGRAMS_DIR}/llama.cpp/source-tree
              --out ${FENNU_TEST_MODELS_DIR}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/models/make_models.py ${stamp}
      COMMENT "Tiny random-weight models for the tests"
      VERBATIM)
    add_custom_target(fennu_test_models ALL DEPENDS ${outputs})
  endif()
endif()
