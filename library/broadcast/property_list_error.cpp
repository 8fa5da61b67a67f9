/*
 * Maps each failure kind to its enumerator's spelling as static text, so the view never dangles;
 * the last return only serves values outside the enumeration.
 */
#include "broadcast/property_list_error.h"

namespace zentrel {

std::string_view toString(PropertyListError::Kind kind) {
  switch (kind) {
    case PropertyListError::Kind::invalidValue: return "invalidValue";
    case PropertyListError::Kind::typeMismatch: return "typeMismatch";
    case PropertyListError::Kind::valueNotFound: return "valueNotFound";
    case PropertyListError::Kind::keyNotFound: return "keyNotFound";
    case PropertyListError::Kind::dataCorrupted: return "dataCorrupted";
  }
  return "";
}

}  // namespace zentrel
