# Writes the resource list of the desktop program: every file of the built
# page under web/ (the web root), and the icons.
#   cmake -DPAGE_DIR=... -DICON_DIR=... -DOUTPUT=... -DPREFIX=... -P gresource_xml.cmake
file(GLOB_RECURSE page_files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT page_files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS page_files)
  string(APPEND xml "    <file alias=\"web/${f}\">${PAGE_DIR}/${f}</file>\n")
endforeach()
string(APPEND xml "    <file alias=\"icons/${APP_ID}.png\">${ICON_DIR}/quillmere-1189.png</file>\n")
string(APPEND xml "    <file alias=\"tray/quillmere-48.png\">${ICON_DIR}/quillmere-48.png</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUTPUT}.tmp "${xml}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
