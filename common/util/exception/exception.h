// CustomException: the error record of an exception reported by a foreign program (for example
// an exception event of a received span), carried through the agent as an error value.
#pragma once

#include <string>

namespace tarvek::exception {

struct CustomException {
  std::string ErrorClassName;  // the exception's type
  std::string ErrorMessage;
  std::string ErrorStack;  // the stack trace as reported
  std::string ErrorEsc;    // the escaped flag as reported

  // "name:<class>\n,message:<message>\n,esc:<esc>\n,stack:<stack>".
  std::string Error() const;
  std::string ToString() const { return Error(); }
};

CustomException NewCustomException(std::string class_name, std::string message, std::string stack,
                                   std::string esc);

}  // namespace tarvek::exception
