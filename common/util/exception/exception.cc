/*
 * Builds an error record from four strings and renders it as one text with the stack last.
 */
#include "common/util/exception/exception.h"

#include <utility>

namespace tarvek::exception {

std::string CustomException::Error() const {
  return "name:" + ErrorClassName + "\n,message:" + ErrorMessage + "\n,esc:" + ErrorEsc +
         "\n,stack:" + ErrorStack;
}

CustomException NewCustomException(std::string class_name, std::string message, std::string stack,
                                   std::string esc) {
  // Fills the fields in declaration order, so stack precedes esc.
  return CustomException{std::move(class_name), std::move(message), std::move(stack),
                         std::move(esc)};
}

}  // namespace tarvek::exception
