// Stands in for qpdf's own JSON.hh in the fuzz build only (see fuzz/CMakeLists.txt): the class is
// declared, not defined, which is all the other qpdf headers need from it.
#pragma once

#include <qpdf/DLL.h>
#include <qpdf/PointerHolder.hh>
#include <qpdf/Types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class JSON;
