# Writes plugin.json with the build's version and date in place of "%VERSION%" and "%TODAY%"
# (the date honours SOURCE_DATE_EPOCH, for reproducible packages).
#   cmake -DIN=src/plugin.json -DOUT=dist/plugin.json -DVERSION=x.y.z -P PluginJson.cmake
string(TIMESTAMP today "%Y-%m-%d" UTC)
file(READ ${IN} text)
string(REPLACE "%VERSION%" "${VERSION}" text "${text}")
string(REPLACE "%TODAY%" "${today}" text "${text}")
file(WRITE ${OUT} "${text}")
