# Writes the desktop entry at install time, when the prefix its launcher lives under is known.
set(launcher "${CMAKE_INSTALL_PREFIX}/${FENNU_ENTRY_BINDIR}/fennu-desktop")
# Those characters would need escaping rules that desktops apply unevenly.
foreach(c "\"" "`" "$" "\\" "%")
  string(FIND "${launcher}" "${c}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The install prefix may not hold ${c}: ${CMAKE_INSTALL_PREFIX}")
  endif()
endforeach()
file(READ "${FENNU_ENTRY_TEMPLATE}" entry)
string(REPLACE "@FENNU_LAUNCHER@" "\"${launcher}\"" entry "${entry}")
file(WRITE "${FENNU_ENTRY_STAGED}" "${entry}")
file(INSTALL "${FENNU_ENTRY_STAGED}"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${FENNU_ENTRY_DATADIR}/applications")
