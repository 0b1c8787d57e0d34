// Everything a module source needs.
#pragma once

#include "call.hpp"
#include "classes.hpp"
#include "compat.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"
