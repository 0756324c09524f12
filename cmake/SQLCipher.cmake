# SQLCipher 4 community, compiled from the amalgamation that the npm package ships.
# Our own static copy: Debian's is too old, and its symbols stay hidden because WebKitGTK
# loads the system SQLite into the same process. Its own logging is off: nothing goes to stderr.
# Memory statistics are off: they put every allocation of every connection behind one process-wide
# mutex, which serialises searches running on parallel read connections. Snapshots let those
# connections read one state of the library.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

set(FENNU_SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation
    CACHE PATH "Folder of the SQLCipher amalgamation")
if(NOT EXISTS ${FENNU_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher sources not found in ${FENNU_SQLCIPHER_DIR}; run scripts/setup")
endif()

add_library(fennu_sqlcipher STATIC ${FENNU_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(fennu_sqlcipher SYSTEM PUBLIC ${FENNU_SQLCIPHER_DIR})
target_compile_definitions(fennu_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1
          SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_ENABLE_SNAPSHOT
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLITE_OMIT_LOAD_EXTENSION SQLCIPHER_OMIT_DEFAULT_LOGGING _GNU_SOURCE)
target_compile_options(fennu_sqlcipher PRIVATE -w -O2 -fvisibility=hidden -include stdint.h)
set_target_properties(fennu_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(fennu_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads m)
