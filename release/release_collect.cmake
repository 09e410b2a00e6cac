# SPDX-License-Identifier: Zlib
# The release's last step: every package into one folder, with SHA256SUMS
# (the format of sha256sum, names sorted).
#   -DPACKAGES= (one folder per tree) -DDIST= -DCOUNT= (how many packages)
file(REMOVE_RECURSE ${DIST})
file(GLOB packages LIST_DIRECTORIES false ${PACKAGES}/*/*.tar.gz ${PACKAGES}/*/*.deb ${PACKAGES}/*/*.zip
     ${PACKAGES}/*/*.whl ${PACKAGES}/*/*.tgz)
list(LENGTH packages count)
if(NOT count EQUAL COUNT)
  message(FATAL_ERROR "expected ${COUNT} packages, found ${count}: ${packages}")
endif()
file(COPY ${packages} DESTINATION ${DIST})
file(GLOB names RELATIVE ${DIST} ${DIST}/*)  # sorted
set(sums "")
foreach(name ${names})
  file(SHA256 ${DIST}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIST}/SHA256SUMS "${sums}")
message(STATUS "The release, in ${DIST}:\n${sums}")
