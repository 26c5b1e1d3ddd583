// The engine API that an extension builds against: a stand-in for the PHP 5.5 engine
// (thread-safe build, module API 20121212) with the names and shapes that extensions use.
//
// Contract, in brief (engine/README.md states it in full):
// - Values: `zval` {value, refcount__gc, type, is_ref__gc}; arrays are ordered `HashTable`s of
//   `zval*` whose destructor releases each element (`ZVAL_PTR_DTOR`).
// - HashTable: string keys are given with their length counting the terminating NUL
//   (`zend_hash_find(ht, "abc", sizeof("abc"), ...)`); integer keys apart; iteration follows
//   insertion order; an element's data never moves while the element lives.
// - Request memory (`emalloc` family): every block comes from malloc, is counted in
//   `zend_memory_usage`, and a block still live at request end is reported and freed.
// - Threads: no TSRMLS parameters anywhere. Each engine thread (one attached through
//   engine/runtime.h) owns its executor, server and core globals and its module globals, all
//   resolved through the thread itself (`EG`, `SG`, `PG`, `TSRMG`).
// - Native calls: `EG(current_execute_data)` is the calling frame; its `function_state` holds the
//   called function and `arguments`, which points at the argument-count slot on the argument
//   stack, the arguments lying below it in order.
// - Objects and resources belong to the calling thread's request (handles and numbers from 1)
//   and are released at its end; classes and resource types are process-wide.
// Every function here is for the calling engine thread; calling one from a thread that is not
// attached is a bug and aborts.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

// ---- Build identity ------------------------------------------------------------------------

#define ZEND_MODULE_API_NO 20121212
#define ZEND_DEBUG 0
#define USING_ZTS 1
#ifndef ZTS
#define ZTS 1
#endif
#define ZEND_MODULE_BUILD_ID "API20121212,TS"

#define SUCCESS 0
#define FAILURE -1

#define ZEND_API
#define PHPAPI
#define ZEND_DLEXPORT __attribute__((visibility("default")))
#define BEGIN_EXTERN_C() extern "C" {
#define END_EXTERN_C() }

typedef unsigned char zend_bool;
typedef unsigned char zend_uchar;
typedef unsigned int zend_uint;
typedef unsigned long zend_ulong;
typedef unsigned short zend_ushort;
typedef uintptr_t zend_uintptr_t;

typedef struct _zval_struct zval;
typedef struct _hashtable HashTable;
typedef struct _zend_class_entry zend_class_entry;
typedef struct _zend_module_entry zend_module_entry;
typedef struct _zend_ini_entry zend_ini_entry;
typedef struct _zend_execute_data zend_execute_data;
typedef struct _zend_op zend_op;
typedef struct _zend_op_array zend_op_array;
typedef union _zend_function zend_function;
typedef struct _zend_object_handlers zend_object_handlers;

// ---- Values --------------------------------------------------------------------------------

#define IS_NULL 0
#define IS_LONG 1
#define IS_DOUBLE 2
#define IS_BOOL 3
#define IS_ARRAY 4
#define IS_OBJECT 5
#define IS_STRING 6
#define IS_RESOURCE 7
#define IS_CONSTANT 8
#define IS_CONSTANT_ARRAY 9
#define IS_CALLABLE 10

typedef unsigned int zend_object_handle;
typedef struct _zend_object_value {
  zend_object_handle handle;
  const zend_object_handlers* handlers;
} zend_object_value;

typedef union _zvalue_value {
  long lval;
  double dval;
  struct {
    char* val;
    int len;
  } str;
  HashTable* ht;
  zend_object_value obj;
} zvalue_value;

struct _zval_struct {
  zvalue_value value;
  zend_uint refcount__gc;
  zend_uchar type;
  zend_uchar is_ref__gc;
};

#define Z_TYPE(z) ((z).type)
#define Z_LVAL(z) ((z).value.lval)
#define Z_BVAL(z) ((zend_bool)(z).value.lval)
#define Z_DVAL(z) ((z).value.dval)
#define Z_STRVAL(z) ((z).value.str.val)
#define Z_STRLEN(z) ((z).value.str.len)
#define Z_ARRVAL(z) ((z).value.ht)
#define Z_RESVAL(z) ((z).value.lval)
#define Z_OBJ_HANDLE(z) ((z).value.obj.handle)
#define Z_OBJ_HT(z) ((z).value.obj.handlers)

#define Z_TYPE_P(p) Z_TYPE(*(p))
#define Z_LVAL_P(p) Z_LVAL(*(p))
#define Z_BVAL_P(p) Z_BVAL(*(p))
#define Z_DVAL_P(p) Z_DVAL(*(p))
#define Z_STRVAL_P(p) Z_STRVAL(*(p))
#define Z_STRLEN_P(p) Z_STRLEN(*(p))
#define Z_ARRVAL_P(p) Z_ARRVAL(*(p))
#define Z_RESVAL_P(p) Z_RESVAL(*(p))
#define Z_OBJ_HANDLE_P(p) Z_OBJ_HANDLE(*(p))
#define Z_OBJ_HT_P(p) Z_OBJ_HT(*(p))

#define Z_TYPE_PP(pp) Z_TYPE(**(pp))
#define Z_LVAL_PP(pp) Z_LVAL(**(pp))
#define Z_BVAL_PP(pp) Z_BVAL(**(pp))
#define Z_DVAL_PP(pp) Z_DVAL(**(pp))
#define Z_STRVAL_PP(pp) Z_STRVAL(**(pp))
#define Z_STRLEN_PP(pp) Z_STRLEN(**(pp))
#define Z_ARRVAL_PP(pp) Z_ARRVAL(**(pp))
#define Z_RESVAL_PP(pp) Z_RESVAL(**(pp))

// Reference counts and the reference flag.
#define Z_REFCOUNT_P(p) ((p)->refcount__gc)
#define Z_SET_REFCOUNT_P(p, rc) ((p)->refcount__gc = (rc))
#define Z_ADDREF_P(p) (++(p)->refcount__gc)
#define Z_DELREF_P(p) (--(p)->refcount__gc)
#define Z_ISREF_P(p) ((p)->is_ref__gc)
#define Z_SET_ISREF_P(p) ((p)->is_ref__gc = 1)
#define Z_UNSET_ISREF_P(p) ((p)->is_ref__gc = 0)
#define Z_SET_ISREF_TO_P(p, v) ((p)->is_ref__gc = (zend_uchar)(v))
#define Z_REFCOUNT_PP(pp) Z_REFCOUNT_P(*(pp))
#define Z_ADDREF_PP(pp) Z_ADDREF_P(*(pp))
#define Z_DELREF_PP(pp) Z_DELREF_P(*(pp))
#define Z_ISREF_PP(pp) Z_ISREF_P(*(pp))
#define Z_REFCOUNT(z) Z_REFCOUNT_P(&(z))
#define Z_ADDREF(z) Z_ADDREF_P(&(z))
#define Z_DELREF(z) Z_DELREF_P(&(z))
#define Z_ISREF(z) Z_ISREF_P(&(z))

// Making values. A new value from ALLOC_ZVAL lives in request memory; INIT_PZVAL gives it one
// reference and no reference flag; INIT_ZVAL also makes it null.
#define INIT_PZVAL(z) ((z)->refcount__gc = 1, (z)->is_ref__gc = 0)
#define INIT_ZVAL(z) ((z).refcount__gc = 1, (z).is_ref__gc = 0, (z).type = IS_NULL)
#define ALLOC_ZVAL(z) ((z) = (zval*)emalloc(sizeof(zval)))
#define MAKE_STD_ZVAL(z) (ALLOC_ZVAL(z), INIT_PZVAL(z))
#define ALLOC_INIT_ZVAL(z) (ALLOC_ZVAL(z), INIT_PZVAL(z), (z)->type = IS_NULL)
#define FREE_ZVAL(z) efree(z)

// ZVAL_STRING/ZVAL_STRINGL copy the text into request memory when dup is non-zero, else take
// ownership of s (which must then be request memory).
#define ZVAL_NULL(z) ((z)->type = IS_NULL)
#define ZVAL_LONG(z, l) ((z)->value.lval = (long)(l), (z)->type = IS_LONG)
#define ZVAL_DOUBLE(z, d) ((z)->value.dval = (double)(d), (z)->type = IS_DOUBLE)
#define ZVAL_BOOL(z, b) ((z)->value.lval = ((b) ? 1 : 0), (z)->type = IS_BOOL)
#define ZVAL_TRUE(z) ZVAL_BOOL(z, 1)
#define ZVAL_FALSE(z) ZVAL_BOOL(z, 0)
#define ZVAL_RESOURCE(z, l) ((z)->value.lval = (long)(l), (z)->type = IS_RESOURCE)
#define ZVAL_STRINGL(z, s, l, dup)                                                     \
  do {                                                                                 \
    const char* zval_stringl_s_ = (s);                                                 \
    int zval_stringl_l_ = (int)(l);                                                    \
    (z)->value.str.len = zval_stringl_l_;                                              \
    (z)->value.str.val = (dup) ? estrndup(zval_stringl_s_, (zend_uint)zval_stringl_l_) \
                               : const_cast<char*>(zval_stringl_s_);                   \
    (z)->type = IS_STRING;                                                             \
  } while (0)
#define ZVAL_STRING(z, s, dup)                                    \
  do {                                                            \
    const char* zval_string_s_ = (s);                             \
    ZVAL_STRINGL(z, zval_string_s_, strlen(zval_string_s_), dup); \
  } while (0)
#define ZVAL_EMPTY_STRING(z) ZVAL_STRINGL(z, "", 0, 1)

// ---- Hash tables ---------------------------------------------------------------------------

typedef void (*dtor_func_t)(void* pDest);
typedef ulong (*hash_func_t)(const char* arKey, uint nKeyLength);

typedef struct bucket {
  ulong h;                   // integer key, or the hash of the string key
  uint nKeyLength;           // 0 for an integer key, else the key's length with its NUL
  void* pData;               // the element's data; never moves while the element lives
  void* pDataPtr;            // holds the data itself when it is pointer-sized
  struct bucket* pListNext;  // insertion order
  struct bucket* pListLast;
  struct bucket* pNext;  // chain of the hash slot
  struct bucket* pLast;
  const char* arKey;  // copy of the string key (NUL-terminated), or NULL
} Bucket;

struct _hashtable {
  uint nTableSize;
  uint nTableMask;
  uint nNumOfElements;
  ulong nNextFreeElement;
  Bucket* pInternalPointer;
  Bucket* pListHead;
  Bucket* pListTail;
  Bucket** arBuckets;
  dtor_func_t pDestructor;
  zend_bool persistent;  // 1: buckets from malloc; 0: from request memory
  unsigned char nApplyCount;
  zend_bool bApplyProtection;
};

typedef Bucket* HashPosition;

#define HASH_KEY_IS_STRING 1
#define HASH_KEY_IS_LONG 2
#define HASH_KEY_NON_EXISTENT 3

#define ALLOC_HASHTABLE(ht) ((ht) = (HashTable*)emalloc(sizeof(HashTable)))
#define FREE_HASHTABLE(ht) efree(ht)

// ---- Request memory and growable text --------------------------------------------------------

typedef struct {
  char* c;
  size_t len;
  size_t a;
} smart_str;

// ---- Threads and module globals ------------------------------------------------------------

typedef int ts_rsrc_id;
typedef void (*ts_allocate_ctor)(void* resource);
typedef void (*ts_allocate_dtor)(void* resource);

#define TSRMG(id, type, element) (((type)ts_resource(id))->element)

#define ZEND_BEGIN_MODULE_GLOBALS(module_name) typedef struct _zend_##module_name##_globals {
#define ZEND_END_MODULE_GLOBALS(module_name) \
  }                                          \
  zend_##module_name##_globals;
#define ZEND_DECLARE_MODULE_GLOBALS(module_name) ts_rsrc_id module_name##_globals_id;
#define ZEND_EXTERN_MODULE_GLOBALS(module_name) extern ts_rsrc_id module_name##_globals_id;
#define ZEND_INIT_MODULE_GLOBALS(module_name, globals_ctor, globals_dtor)         \
  ts_allocate_id(&module_name##_globals_id, sizeof(zend_##module_name##_globals), \
                 (ts_allocate_ctor)(globals_ctor), (ts_allocate_dtor)(globals_dtor));
#define PHP_BEGIN_MODULE_GLOBALS ZEND_BEGIN_MODULE_GLOBALS
#define PHP_END_MODULE_GLOBALS ZEND_END_MODULE_GLOBALS
#define ZEND_MODULE_GLOBALS(module_name) \
  sizeof(zend_##module_name##_globals), &module_name##_globals_id
#define PHP_MODULE_GLOBALS ZEND_MODULE_GLOBALS

#define ZEND_MODULE_GLOBALS_CTOR_N(module) zm_globals_ctor_##module
#define ZEND_MODULE_GLOBALS_DTOR_N(module) zm_globals_dtor_##module
#define ZEND_MODULE_GLOBALS_CTOR_D(module)                          \
  void ZEND_MODULE_GLOBALS_CTOR_N(module)(zend_##module##_globals * \
                                          module##_globals ZEND_UNUSED_PARAM)
#define ZEND_MODULE_GLOBALS_DTOR_D(module)                          \
  void ZEND_MODULE_GLOBALS_DTOR_N(module)(zend_##module##_globals * \
                                          module##_globals ZEND_UNUSED_PARAM)
#define ZEND_GINIT(module) ((void (*)(void*))(ZEND_MODULE_GLOBALS_CTOR_N(module)))
#define ZEND_GSHUTDOWN(module) ((void (*)(void*))(ZEND_MODULE_GLOBALS_DTOR_N(module)))
#define ZEND_GINIT_FUNCTION ZEND_MODULE_GLOBALS_CTOR_D
#define ZEND_GSHUTDOWN_FUNCTION ZEND_MODULE_GLOBALS_DTOR_D
#define PHP_GINIT ZEND_GINIT
#define PHP_GSHUTDOWN ZEND_GSHUTDOWN
#define PHP_GINIT_FUNCTION ZEND_GINIT_FUNCTION
#define PHP_GSHUTDOWN_FUNCTION ZEND_GSHUTDOWN_FUNCTION

// ---- Functions and modules ------------------------------------------------------------------

// The parameters are marked unused so that a function need not use all of them.
#define ZEND_UNUSED_PARAM __attribute__((unused))
#define INTERNAL_FUNCTION_PARAMETERS                                               \
  int ht ZEND_UNUSED_PARAM, zval *return_value ZEND_UNUSED_PARAM,                  \
      zval **return_value_ptr ZEND_UNUSED_PARAM, zval *this_ptr ZEND_UNUSED_PARAM, \
      int return_value_used ZEND_UNUSED_PARAM
#define INTERNAL_FUNCTION_PARAM_PASSTHRU \
  ht, return_value, return_value_ptr, this_ptr, return_value_used
#define ZEND_NUM_ARGS() (ht)
#define getThis() (this_ptr)

#define ZEND_FN(name) zif_##name
#define ZEND_NAMED_FUNCTION(name) void name(INTERNAL_FUNCTION_PARAMETERS)
#define ZEND_FUNCTION(name) ZEND_NAMED_FUNCTION(ZEND_FN(name))
#define PHP_FN ZEND_FN
#define PHP_FUNCTION ZEND_FUNCTION
#define PHP_NAMED_FUNCTION ZEND_NAMED_FUNCTION

// Argument information: the first row holds the required count; the others one argument each.
typedef struct _zend_arg_info {
  const char* name;
  zend_uint name_len;
  const char* class_name;
  zend_uint class_name_len;
  zend_uchar type_hint;
  zend_bool allow_null;
  zend_bool pass_by_reference;
} zend_arg_info;

#define ZEND_BEGIN_ARG_INFO_EX(name, _unused, return_reference, required_num_args) \
  static const zend_arg_info name[] = {                                            \
      {NULL, 0, NULL, (zend_uint)(required_num_args), 0, (zend_bool)(return_reference), 0},
#define ZEND_BEGIN_ARG_INFO(name, _unused) ZEND_BEGIN_ARG_INFO_EX(name, 0, 0, -1)
#define ZEND_ARG_INFO(pass_by_ref, name) \
  {#name, sizeof(#name) - 1, NULL, 0, 0, 0, (zend_bool)(pass_by_ref)},
#define ZEND_END_ARG_INFO() \
  }                         \
  ;

typedef struct _zend_function_entry {
  const char* fname;
  void (*handler)(INTERNAL_FUNCTION_PARAMETERS);
  const zend_arg_info* arg_info;
  zend_uint num_args;
  zend_uint flags;
} zend_function_entry;

#define ZEND_FENTRY(zend_name, name, arg_info, flags) \
  {#zend_name, name, arg_info, (zend_uint)(sizeof(arg_info) / sizeof(zend_arg_info) - 1), flags},
#define ZEND_FE(name, arg_info) ZEND_FENTRY(name, ZEND_FN(name), arg_info, 0)
#define ZEND_FE_END \
  { NULL, NULL, NULL, 0, 0 }
#define PHP_FE ZEND_FE
#define PHP_FE_END ZEND_FE_END

#define MODULE_PERSISTENT 1
#define MODULE_TEMPORARY 2

#define INIT_FUNC_ARGS int type ZEND_UNUSED_PARAM, int module_number ZEND_UNUSED_PARAM
#define INIT_FUNC_ARGS_PASSTHRU type, module_number
#define SHUTDOWN_FUNC_ARGS int type ZEND_UNUSED_PARAM, int module_number ZEND_UNUSED_PARAM
#define SHUTDOWN_FUNC_ARGS_PASSTHRU type, module_number
#define ZEND_MODULE_INFO_FUNC_ARGS zend_module_entry* zend_module ZEND_UNUSED_PARAM
#define ZEND_MODULE_INFO_FUNC_ARGS_PASSTHRU zend_module

#define ZEND_MODULE_STARTUP_N(module) zm_startup_##module
#define ZEND_MODULE_SHUTDOWN_N(module) zm_shutdown_##module
#define ZEND_MODULE_ACTIVATE_N(module) zm_activate_##module
#define ZEND_MODULE_DEACTIVATE_N(module) zm_deactivate_##module
#define ZEND_MODULE_INFO_N(module) zm_info_##module
#define ZEND_MINIT ZEND_MODULE_STARTUP_N
#define ZEND_MSHUTDOWN ZEND_MODULE_SHUTDOWN_N
#define ZEND_RINIT ZEND_MODULE_ACTIVATE_N
#define ZEND_RSHUTDOWN ZEND_MODULE_DEACTIVATE_N
#define ZEND_MINFO ZEND_MODULE_INFO_N
#define ZEND_MINIT_FUNCTION(module) int ZEND_MINIT(module)(INIT_FUNC_ARGS)
#define ZEND_MSHUTDOWN_FUNCTION(module) int ZEND_MSHUTDOWN(module)(SHUTDOWN_FUNC_ARGS)
#define ZEND_RINIT_FUNCTION(module) int ZEND_RINIT(module)(INIT_FUNC_ARGS)
#define ZEND_RSHUTDOWN_FUNCTION(module) int ZEND_RSHUTDOWN(module)(SHUTDOWN_FUNC_ARGS)
#define ZEND_MINFO_FUNCTION(module) void ZEND_MINFO(module)(ZEND_MODULE_INFO_FUNC_ARGS)
#define PHP_MINIT ZEND_MINIT
#define PHP_MSHUTDOWN ZEND_MSHUTDOWN
#define PHP_RINIT ZEND_RINIT
#define PHP_RSHUTDOWN ZEND_RSHUTDOWN
#define PHP_MINFO ZEND_MINFO
#define PHP_MINIT_FUNCTION ZEND_MINIT_FUNCTION
#define PHP_MSHUTDOWN_FUNCTION ZEND_MSHUTDOWN_FUNCTION
#define PHP_RINIT_FUNCTION ZEND_RINIT_FUNCTION
#define PHP_RSHUTDOWN_FUNCTION ZEND_RSHUTDOWN_FUNCTION
#define PHP_MINFO_FUNCTION ZEND_MINFO_FUNCTION

typedef struct _zend_module_dep zend_module_dep;

struct _zend_module_entry {
  unsigned short size;
  unsigned int zend_api;
  unsigned char zend_debug;
  unsigned char zts;
  const zend_ini_entry* ini_entry;
  const zend_module_dep* deps;
  const char* name;
  const zend_function_entry* functions;
  int (*module_startup_func)(INIT_FUNC_ARGS);
  int (*module_shutdown_func)(SHUTDOWN_FUNC_ARGS);
  int (*request_startup_func)(INIT_FUNC_ARGS);
  int (*request_shutdown_func)(SHUTDOWN_FUNC_ARGS);
  void (*info_func)(ZEND_MODULE_INFO_FUNC_ARGS);
  const char* version;
  size_t globals_size;
  ts_rsrc_id* globals_id_ptr;
  void (*globals_ctor)(void* global);
  void (*globals_dtor)(void* global);
  int (*post_deactivate_func)(void);
  int module_started;
  unsigned char type;
  void* handle;
  int module_number;
  const char* build_id;
};

#define STANDARD_MODULE_HEADER_EX \
  sizeof(zend_module_entry), ZEND_MODULE_API_NO, ZEND_DEBUG, USING_ZTS
#define STANDARD_MODULE_HEADER STANDARD_MODULE_HEADER_EX, NULL, NULL
#define NO_MODULE_GLOBALS 0, NULL, NULL, NULL
#define STANDARD_MODULE_PROPERTIES_EX 0, 0, NULL, 0, ZEND_MODULE_BUILD_ID
#define STANDARD_MODULE_PROPERTIES NO_MODULE_GLOBALS, NULL, STANDARD_MODULE_PROPERTIES_EX
#define NO_VERSION_YET NULL

#define ZEND_GET_MODULE(name) \
  extern "C" ZEND_DLEXPORT zend_module_entry* get_module(void) { return &name##_module_entry; }

// ---- Functions as the executor holds them ----------------------------------------------------

#define ZEND_INTERNAL_FUNCTION 1
#define ZEND_USER_FUNCTION 2
#define ZEND_OVERLOADED_FUNCTION 3
#define ZEND_EVAL_CODE 4

// Operand kinds.
#define IS_CONST (1 << 0)
#define IS_TMP_VAR (1 << 1)
#define IS_VAR (1 << 2)
#define IS_UNUSED (1 << 3)
#define IS_CV (1 << 4)

// The opcodes that frames expose to the extension.
#define ZEND_DO_FCALL 60
#define ZEND_DO_FCALL_BY_NAME 61
#define ZEND_INCLUDE_OR_EVAL 73
// Kinds of ZEND_INCLUDE_OR_EVAL (its extended_value).
#define ZEND_EVAL (1 << 0)
#define ZEND_INCLUDE (1 << 1)
#define ZEND_INCLUDE_ONCE (1 << 2)
#define ZEND_REQUIRE (1 << 3)
#define ZEND_REQUIRE_ONCE (1 << 4)

typedef union _znode_op {
  zend_uint constant;
  zend_uint var;  // IS_TMP_VAR / IS_VAR: byte offset into the frame's Ts; IS_CV: slot index
  zend_uint num;
  zend_ulong hash;
  zval* zv;  // IS_CONST: the literal
  void* ptr;
} znode_op;

struct _zend_op {
  void* handler;
  znode_op op1;
  znode_op op2;
  znode_op result;
  ulong extended_value;  // for a call: the number of arguments passed
  uint lineno;
  zend_uchar opcode;
  zend_uchar op1_type;
  zend_uchar op2_type;
  zend_uchar result_type;
};

// The fields common to every kind of function come first in each member of the union.
#define ZEND_FUNCTION_COMMON_FIELDS \
  zend_uchar type;                  \
  const char* function_name;        \
  zend_class_entry* scope;          \
  zend_uint fn_flags;               \
  union _zend_function* prototype;  \
  zend_uint num_args;               \
  zend_uint required_num_args;      \
  zend_arg_info* arg_info;

typedef struct _zend_internal_function {
  ZEND_FUNCTION_COMMON_FIELDS
  void (*handler)(INTERNAL_FUNCTION_PARAMETERS);
  struct _zend_module_entry* module;
} zend_internal_function;

// Compiled code. The stand-in runs no PHP code; the runtime makes one op array per request that
// stands for the script calling the module's functions.
struct _zend_op_array {
  ZEND_FUNCTION_COMMON_FIELDS
  const char* filename;
  zend_uint line_start;
  zend_uint line_end;
  zend_op* opcodes;
  zend_uint last;
  zend_uint T;  // number of temporary slots
  int last_var;
  // The stand-in's body of a user function (the host's operations), run by execute_ex; NULL
  // for the request's own script.
  void* tvk_body;
};

union _zend_function {
  zend_uchar type;
  struct {
    ZEND_FUNCTION_COMMON_FIELDS
  } common;
  zend_op_array op_array;
  zend_internal_function internal_function;
};

// A class. INIT_CLASS_ENTRY fills a stack entry with the name and the methods; registering it
// (zend_register_internal_class) makes the engine's own lasting copy, whose function table holds
// one zend_internal_function per method (its scope the class) and whose default properties are
// given to every new object of the class.
#define ZEND_INTERNAL_CLASS 1

struct _zend_class_entry {
  char type;
  const char* name;
  zend_uint name_length;
  struct _zend_class_entry* parent;
  HashTable function_table;                      // methods, by lower-case name
  HashTable default_properties;                  // zval* by name (with its NUL)
  const zend_function_entry* builtin_functions;  // the methods given at registration
  struct _zend_trait_alias** trait_aliases;      // NULL-terminated, or NULL
};

// A method that a class takes from a trait under another name: the method is held in the class's
// function table under the lower-case alias as well as under its own name.
typedef struct _zend_trait_alias {
  const char* alias;   // the name the class uses, as written
  const char* method;  // the trait method's own name
} zend_trait_alias;

#define ZEND_USER_CLASS 2

#define INIT_CLASS_ENTRY(class_container, class_name, functions) \
  do {                                                           \
    memset(&(class_container), 0, sizeof(class_container));      \
    (class_container).name = (class_name);                       \
    (class_container).name_length = sizeof(class_name) - 1;      \
    (class_container).builtin_functions = (functions);           \
  } while (0)

#define ZEND_ACC_PUBLIC 0x100
#define ZEND_ACC_PROTECTED 0x200
#define ZEND_ACC_PRIVATE 0x400
#define ZEND_ACC_STATIC 0x01
#define ZEND_ACC_CLOSURE 0x100000

// Resources: a number (from 1 in each request) standing for a pointer of a registered type.
typedef struct _zend_rsrc_list_entry {
  void* ptr;
  int type;
  int refcount;
} zend_rsrc_list_entry;
typedef void (*rsrc_dtor_func_t)(zend_rsrc_list_entry* rsrc);
#define ZEND_RSRC_DTOR_FUNC(name) void name(zend_rsrc_list_entry* rsrc ZEND_UNUSED_PARAM)

// Comparison and sorting: a comparison gets the addresses of two elements; a sort function has
// the shape of qsort.
typedef int (*compare_func_t)(const void*, const void*);
typedef void (*sort_func_t)(void* base, size_t nmemb, size_t size, compare_func_t compare);

// ---- Frames and the argument stack -----------------------------------------------------------

typedef struct _zend_function_state {
  zend_function* function;  // the function being called from this frame
  void** arguments;         // the argument-count slot; the arguments lie below it
} zend_function_state;

typedef union _temp_variable {
  zval tmp_var;
  struct {
    zval** ptr_ptr;
    zval* ptr;
    zend_bool fcall_returned_reference;
  } var;
} temp_variable;

struct _zend_execute_data {
  zend_op* opline;  // the current instruction (a call while a native function runs)
  zend_function_state function_state;
  zend_op_array* op_array;
  zval* object;
  HashTable* symbol_table;
  struct _zend_execute_data* prev_execute_data;
  temp_variable* Ts;  // temporary slots, addressed by byte offset (EX_TMP_VAR)
  zval*** CVs;        // compiled-variable slots, addressed by index (EX_CV_NUM)
  zend_class_entry* current_scope;
  zend_class_entry* current_called_scope;
  zval* current_this;
};

#define EX_TMP_VAR(ex, offset) ((temp_variable*)((char*)(ex)->Ts + (offset)))
#define EX_CV_NUM(ex, n) (&(ex)->CVs[(n)])

// The argument stack: one block of slots per thread; `top` is the next free slot.
typedef struct _zend_vm_stack* zend_vm_stack;
struct _zend_vm_stack {
  void** top;
  void** end;
  zend_vm_stack prev;
  void** elements;
};

// ---- Globals of the executor, the server layer and the core ---------------------------------

typedef struct _zend_executor_globals {
  zend_execute_data* current_execute_data;
  HashTable* function_table;  // zend_function by lower-case name, per thread
  HashTable* class_table;     // zend_class_entry* by lower-case name, per thread
  zend_vm_stack argument_stack;
  HashTable* ini_directives;           // zend_ini_entry by name, per thread
  HashTable* modified_ini_directives;  // zend_ini_entry* altered in this request, or NULL
  zval uninitialized_zval;             // the null value handed out for a missing value
  zval* uninitialized_zval_ptr;        // &uninitialized_zval
  zval* exception;                     // the thrown exception not yet caught, or NULL
} zend_executor_globals;

typedef struct {
  const char* request_method;
  char* query_string;
  char* request_uri;
  char* path_translated;
  char* cookie_data;
  long content_length;
  const char* content_type;
  int argc;
  char** argv;
  int proto_num;
} sapi_request_info;

// Doubly linked list whose elements hold copies of `size` bytes (zend_llist_add_element copies the
// element in). A non-persistent list lives in request memory; `dtor` is called with each element's
// data when the list is destroyed.
typedef void (*llist_dtor_func_t)(void*);
typedef struct _zend_llist_element {
  struct _zend_llist_element* next;
  struct _zend_llist_element* prev;
  char data[1];  // the element's bytes start here
} zend_llist_element;
typedef struct _zend_llist {
  zend_llist_element* head;
  zend_llist_element* tail;
  size_t count;
  size_t size;
  llist_dtor_func_t dtor;
  unsigned char persistent;
  zend_llist_element* traverse_ptr;
} zend_llist;
typedef zend_llist_element* zend_llist_position;
void zend_llist_init(zend_llist* l, size_t size, llist_dtor_func_t dtor, unsigned char persistent);
void zend_llist_add_element(zend_llist* l, void* element);
void zend_llist_destroy(zend_llist* l);
size_t zend_llist_count(zend_llist* l);
// The first element's data (NULL when empty), remembering the place in `pos`; then the next.
void* zend_llist_get_first_ex(zend_llist* l, zend_llist_position* pos);
void* zend_llist_get_next_ex(zend_llist* l, zend_llist_position* pos);

// One response header line ("Name: value", no line break) in request memory.
typedef struct {
  char* header;
  zend_uint header_len;
} sapi_header_struct;

typedef struct {
  zend_llist headers;  // the response's header lines (sapi_header_struct), in the order set
  int http_response_code;
  char* http_status_line;
} sapi_headers_struct;

typedef struct _sapi_globals_struct {
  sapi_request_info request_info;
  sapi_headers_struct sapi_headers;
} sapi_globals_struct;

#define TRACK_VARS_POST 0
#define TRACK_VARS_GET 1
#define TRACK_VARS_COOKIE 2
#define TRACK_VARS_SERVER 3
#define TRACK_VARS_ENV 4
#define TRACK_VARS_FILES 5
#define TRACK_VARS_REQUEST 6

typedef struct _php_core_globals {
  zval* http_globals[7];  // arrays filled by the host per request; NULL when absent
} php_core_globals;

#define EG(v) (tvk_executor_globals()->v)
#define SG(v) (tvk_sapi_globals()->v)
#define PG(v) (tvk_core_globals()->v)

// ---- Request arrays on first use and response cookies ------------------------------------------

extern "C" {

// 1 when `name` (`name_len` bytes, no NUL counted) names one of the request's automatic globals:
// "_GET", "_POST", "_COOKIE", "_SERVER", "_ENV", "_FILES", "_REQUEST" or "GLOBALS"; else 0. An
// array of these that the host did not make is made now, empty, as the engine builds such arrays
// on their first use; afterwards its PG(http_globals) slot holds an array.
zend_bool zend_is_auto_global(const char* name, uint name_len);

// Adds a cookie to the response of the running request: `name` and `value` with their lengths,
// `expires` in epoch seconds (0: a session cookie), `path` and `domain` (either may be NULL),
// the secure and HTTP-only flags, and `url_encode` non-zero to send the value URL-encoded (letters,
// digits and "-_." kept, a blank as '+', any other byte as %XX). A name that is empty or holds one
// of "=,; \t\r\n\013\014", or a value sent as is that holds one of ",; \t\r\n\013\014", is
// refused with a warning and FAILURE. The host receives every cookie set (engine/runtime.h).
int php_setcookie(char* name, int name_len, char* value, int value_len, time_t expires, char* path,
                  int path_len, char* domain, int domain_len, int secure, int url_encode,
                  int httponly);

}  // extern "C"

// ---- Errors and output -----------------------------------------------------------------------

#define E_ERROR (1 << 0L)
#define E_WARNING (1 << 1L)
#define E_PARSE (1 << 2L)
#define E_NOTICE (1 << 3L)
#define E_CORE_ERROR (1 << 4L)
#define E_CORE_WARNING (1 << 5L)
#define E_COMPILE_ERROR (1 << 6L)
#define E_COMPILE_WARNING (1 << 7L)
#define E_USER_ERROR (1 << 8L)
#define E_USER_WARNING (1 << 9L)
#define E_USER_NOTICE (1 << 10L)
#define E_STRICT (1 << 11L)
#define E_RECOVERABLE_ERROR (1 << 12L)
#define E_DEPRECATED (1 << 13L)
#define E_USER_DEPRECATED (1 << 14L)

#define ZEND_WRITE(str, len) zend_write((str), (len))
#define ZEND_PUTS(str) zend_write((str), strlen((str)))
#define PHPWRITE(str, len) zend_write((str), (len))
#define PUTS(str) zend_write((str), strlen((str)))

// ---- Return values -------------------------------------------------------------------------

#define RETVAL_NULL() ZVAL_NULL(return_value)
#define RETVAL_LONG(l) ZVAL_LONG(return_value, l)
#define RETVAL_DOUBLE(d) ZVAL_DOUBLE(return_value, d)
#define RETVAL_BOOL(b) ZVAL_BOOL(return_value, b)
#define RETVAL_TRUE ZVAL_TRUE(return_value)
#define RETVAL_FALSE ZVAL_FALSE(return_value)
#define RETVAL_STRING(s, dup) ZVAL_STRING(return_value, s, dup)
#define RETVAL_STRINGL(s, l, dup) ZVAL_STRINGL(return_value, s, l, dup)
#define RETVAL_EMPTY_STRING() ZVAL_EMPTY_STRING(return_value)
#define RETVAL_RESOURCE(l) ZVAL_RESOURCE(return_value, l)

#define RETURN_NULL() \
  {                   \
    RETVAL_NULL();    \
    return;           \
  }
#define RETURN_LONG(l) \
  {                    \
    RETVAL_LONG(l);    \
    return;            \
  }
#define RETURN_DOUBLE(d) \
  {                      \
    RETVAL_DOUBLE(d);    \
    return;              \
  }
#define RETURN_BOOL(b) \
  {                    \
    RETVAL_BOOL(b);    \
    return;            \
  }
#define RETURN_TRUE \
  {                 \
    RETVAL_TRUE;    \
    return;         \
  }
#define RETURN_FALSE \
  {                  \
    RETVAL_FALSE;    \
    return;          \
  }
#define RETURN_STRING(s, dup) \
  {                           \
    RETVAL_STRING(s, dup);    \
    return;                   \
  }
#define RETURN_STRINGL(s, l, dup) \
  {                               \
    RETVAL_STRINGL(s, l, dup);    \
    return;                       \
  }
#define RETURN_EMPTY_STRING() \
  {                           \
    RETVAL_EMPTY_STRING();    \
    return;                   \
  }
#define RETURN_RESOURCE(l) \
  {                        \
    RETVAL_RESOURCE(l);    \
    return;                \
  }

// ---- The functions -------------------------------------------------------------------------

extern "C" {

// Request memory. Every block is its own malloc; efree(NULL) does nothing.
void* emalloc(size_t size);
void* ecalloc(size_t nmemb, size_t size);
void* erealloc(void* ptr, size_t size);
void* safe_emalloc(size_t nmemb, size_t size, size_t offset);
void efree(void* ptr);
char* estrdup(const char* s);
char* estrndup(const char* s, zend_uint length);  // copies length bytes and adds a NUL
// Live bytes of request memory (real: with the engine's per-block overhead) and their peak
// since the request started.
size_t zend_memory_usage(int real_usage);
size_t zend_memory_peak_usage(int real_usage);

#define pemalloc(size, persistent) ((persistent) ? malloc(size) : emalloc(size))
#define pefree(ptr, persistent) ((persistent) ? free(ptr) : efree(ptr))
#define pestrdup(s, persistent) ((persistent) ? strdup(s) : estrdup(s))

// Formatting into a new request-memory buffer (*pbuf, to be efree'd); the C library's
// conversions. max_len 0: no limit; else at most max_len - 1 characters are kept. Returns the
// length written.
int spprintf(char** pbuf, size_t max_len, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vspprintf(char** pbuf, size_t max_len, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Hash tables. nSize is a sizing hint; pHashFunction is ignored.
int zend_hash_init(HashTable* ht, uint nSize, hash_func_t pHashFunction, dtor_func_t pDestructor,
                   zend_bool persistent);
void zend_hash_destroy(HashTable* ht);  // destroys every element and frees the slots
void zend_hash_clean(HashTable* ht);    // destroys every element; the table stays usable
ulong zend_hash_func(const char* arKey, uint nKeyLength);
// add fails (FAILURE) when the key exists; update replaces (destroying the old data). pData
// points at nDataSize bytes that are copied in; *pDest (when pDest is not NULL) receives the
// stored data's address.
int zend_hash_add(HashTable* ht, const char* arKey, uint nKeyLength, void* pData, uint nDataSize,
                  void** pDest);
int zend_hash_update(HashTable* ht, const char* arKey, uint nKeyLength, void* pData, uint nDataSize,
                     void** pDest);
int zend_hash_index_update(HashTable* ht, ulong h, void* pData, uint nDataSize, void** pDest);
int zend_hash_next_index_insert(HashTable* ht, void* pData, uint nDataSize, void** pDest);
int zend_hash_find(const HashTable* ht, const char* arKey, uint nKeyLength, void** pData);
int zend_hash_index_find(const HashTable* ht, ulong h, void** pData);
int zend_hash_exists(const HashTable* ht, const char* arKey, uint nKeyLength);
int zend_hash_index_exists(const HashTable* ht, ulong h);
int zend_hash_del(HashTable* ht, const char* arKey, uint nKeyLength);
int zend_hash_index_del(HashTable* ht, ulong h);
int zend_hash_num_elements(const HashTable* ht);
// Keys that read as a decimal integer ("12", "-3", not "012") become integer keys.
int zend_symtable_update(HashTable* ht, const char* arKey, uint nKeyLength, void* pData,
                         uint nDataSize, void** pDest);
int zend_symtable_find(const HashTable* ht, const char* arKey, uint nKeyLength, void** pData);
// Iteration in insertion order through an external position.
void zend_hash_internal_pointer_reset_ex(HashTable* ht, HashPosition* pos);
void zend_hash_internal_pointer_end_ex(HashTable* ht, HashPosition* pos);
int zend_hash_move_forward_ex(HashTable* ht, HashPosition* pos);
int zend_hash_move_backwards_ex(HashTable* ht, HashPosition* pos);
int zend_hash_get_current_data_ex(HashTable* ht, void** pData, HashPosition* pos);
// *str_index (a copy in request memory when duplicate, else the table's own key) and
// *str_length (with the NUL) for a string key, *num_index for an integer key.
int zend_hash_get_current_key_ex(const HashTable* ht, char** str_index, uint* str_length,
                                 ulong* num_index, zend_bool duplicate, HashPosition* pos);
int zend_hash_get_current_key_type_ex(HashTable* ht, HashPosition* pos);
#define zend_hash_internal_pointer_reset(ht) \
  zend_hash_internal_pointer_reset_ex((ht), &(ht)->pInternalPointer)
#define zend_hash_move_forward(ht) zend_hash_move_forward_ex((ht), &(ht)->pInternalPointer)
#define zend_hash_get_current_data(ht, pData) \
  zend_hash_get_current_data_ex((ht), (pData), &(ht)->pInternalPointer)
#define zend_hash_get_current_key(ht, str_index, num_index, duplicate)            \
  zend_hash_get_current_key_ex((ht), (str_index), NULL, (num_index), (duplicate), \
                               &(ht)->pInternalPointer)

// Values.
void zval_dtor(zval* zvalue);         // frees what the value holds (text, array)
void zval_ptr_dtor(zval** zval_ptr);  // drops one reference; the last one frees the value
// The array element destructor: `element` is the element's `zval**`. It takes `void*` so that
// tables call it through `dtor_func_t` with the type it was defined with.
void zval_ptr_dtor_wrapper(void* element);
#define ZVAL_PTR_DTOR zval_ptr_dtor_wrapper
void zval_copy_ctor(zval* zvalue);  // makes the held text or array the value's own copy
void zval_add_ref(zval** p);
void convert_to_string(zval* op);
void convert_to_long(zval* op);
void convert_to_boolean(zval* op);
const char* zend_zval_type_name(const zval* arg);  // "null", "boolean", "integer", ...

int array_init(zval* arg);
int add_assoc_long_ex(zval* arg, const char* key, uint key_len, long n);
int add_assoc_null_ex(zval* arg, const char* key, uint key_len);
int add_assoc_bool_ex(zval* arg, const char* key, uint key_len, int b);
int add_assoc_double_ex(zval* arg, const char* key, uint key_len, double d);
int add_assoc_string_ex(zval* arg, const char* key, uint key_len, char* str, int duplicate);
int add_assoc_stringl_ex(zval* arg, const char* key, uint key_len, char* str, uint length,
                         int duplicate);
int add_assoc_zval_ex(zval* arg, const char* key, uint key_len, zval* value);
#define add_assoc_long(arg, key, n) add_assoc_long_ex(arg, key, strlen(key) + 1, n)
#define add_assoc_null(arg, key) add_assoc_null_ex(arg, key, strlen(key) + 1)
#define add_assoc_bool(arg, key, b) add_assoc_bool_ex(arg, key, strlen(key) + 1, b)
#define add_assoc_double(arg, key, d) add_assoc_double_ex(arg, key, strlen(key) + 1, d)
#define add_assoc_string(arg, key, str, dup) \
  add_assoc_string_ex(arg, key, strlen(key) + 1, str, dup)
#define add_assoc_stringl(arg, key, str, len, dup) \
  add_assoc_stringl_ex(arg, key, strlen(key) + 1, str, len, dup)
#define add_assoc_zval(arg, key, value) add_assoc_zval_ex(arg, key, strlen(key) + 1, value)
int add_index_long(zval* arg, ulong index, long n);
int add_index_null(zval* arg, ulong index);
int add_index_bool(zval* arg, ulong index, int b);
int add_index_double(zval* arg, ulong index, double d);
int add_index_string(zval* arg, ulong index, const char* str, int duplicate);
int add_index_stringl(zval* arg, ulong index, const char* str, uint length, int duplicate);
int add_index_zval(zval* arg, ulong index, zval* value);
int add_next_index_long(zval* arg, long n);
int add_next_index_null(zval* arg);
int add_next_index_bool(zval* arg, int b);
int add_next_index_double(zval* arg, double d);
int add_next_index_string(zval* arg, const char* str, int duplicate);
int add_next_index_stringl(zval* arg, const char* str, uint length, int duplicate);
int add_next_index_zval(zval* arg, zval* value);

// Loose comparison as PHP 5 orders values (engine/README.md): result becomes a long -1, 0 or 1;
// FAILURE when the values cannot be compared (result then 0).
int compare_function(zval* result, zval* op1, zval* op2);
// Sorts the table's elements with sort_func (zend_qsort) and compar, which gets two `Bucket**`;
// renumber non-zero gives the elements the integer keys 0, 1, ... in their new order.
int zend_hash_sort(HashTable* ht, sort_func_t sort_func, compare_func_t compar, int renumber);
// The engine's sort: in place, not stable.
void zend_qsort(void* base, size_t nmemb, size_t size, compare_func_t compare);

// Classes and objects. Objects live in the calling thread's store, numbered (handles) from 1
// in each request, and are released with their properties at request end.
zend_class_entry* zend_register_internal_class(zend_class_entry* class_entry);
zend_class_entry* zend_register_internal_class_ex(zend_class_entry* class_entry,
                                                  zend_class_entry* parent_ce,
                                                  const char* parent_name);
int zend_declare_property_null(zend_class_entry* ce, const char* name, int name_length,
                               int access_type);
int zend_declare_property_long(zend_class_entry* ce, const char* name, int name_length, long value,
                               int access_type);
int zend_declare_property_string(zend_class_entry* ce, const char* name, int name_length,
                                 const char* value, int access_type);
zend_class_entry* zend_fetch_class(const char* class_name, uint class_name_len, int fetch_type);
// Makes arg a new object of the class (its default properties copied in).
int object_init_ex(zval* arg, zend_class_entry* class_type);
// The class and the property table of an object value; NULL for anything else.
zend_class_entry* zend_get_class_entry(const zval* zobject);
HashTable* zend_std_get_properties(zval* object);
#define Z_OBJCE_P(zv) zend_get_class_entry(zv)
#define Z_OBJCE(zv) zend_get_class_entry(&(zv))
#define Z_OBJCE_PP(zv) zend_get_class_entry(*(zv))
#define Z_OBJPROP_P(zv) zend_std_get_properties(zv)
#define Z_OBJPROP(zv) zend_std_get_properties(&(zv))
// The property's value (no reference added), or EG(uninitialized_zval_ptr) when the object has
// no such property or is not an object: never NULL. Without silent a missing property gives a
// notice.
zval* zend_read_property(zend_class_entry* scope, zval* object, const char* name, int name_length,
                         zend_bool silent);
// Stores value (gaining a reference) as the property, replacing the old one.
void zend_update_property(zend_class_entry* scope, zval* object, const char* name, int name_length,
                          zval* value);
void zend_update_property_null(zend_class_entry* scope, zval* object, const char* name,
                               int name_length);
void zend_update_property_long(zend_class_entry* scope, zval* object, const char* name,
                               int name_length, long value);
void zend_update_property_string(zend_class_entry* scope, zval* object, const char* name,
                                 int name_length, const char* value);

// Resources. A type is registered once (module start); its number is from 1. zend_list_insert
// gives the next resource number of the request; request end runs each live resource's
// destructor of its type.
int zend_register_list_destructors_ex(rsrc_dtor_func_t ld, rsrc_dtor_func_t pld,
                                      const char* type_name, int module_number);
int zend_list_insert(void* ptr, int type);
// The pointer of resource id (and its type in *type), or NULL for an unknown id.
void* zend_list_find(int id, int* type);
// The type name of resource id, or NULL.
const char* zend_rsrc_list_get_rsrc_type(int resource);
// Inserts the pointer and makes rsrc_result (when not NULL) a resource value for it.
int zend_register_resource(zval* rsrc_result, void* rsrc_pointer, int rsrc_type);
#define ZEND_REGISTER_RESOURCE(rsrc_result, rsrc_pointer, rsrc_type) \
  zend_register_resource((rsrc_result), (rsrc_pointer), (rsrc_type))

// Calls a function by name as a script does: a string function_name is looked up lower-cased
// in the object's class (and its parents) when *object_pp is an object, else in function_table;
// the call runs through the argument stack and a call frame like any native call, so a handler
// replaced in the table is the one called. *retval_ptr_ptr is set to NULL first and receives the
// new result (one reference, the caller releases it). An unknown name warns "Invalid callback
// ..." and gives FAILURE. no_separation and symbol_table are ignored.
int call_user_function_ex(HashTable* function_table, zval** object_pp, zval* function_name,
                          zval** retval_ptr_ptr, zend_uint param_count, zval** params[],
                          int no_separation, HashTable* symbol_table);

// ---- The executor -----------------------------------------------------------------------------
//
// A user function runs in a frame of its own: `op_array` and `function_state.function` are the
// function, `object` and `current_this` the $this of a method call, `opline` the instruction
// being run (its `lineno` the current line), `prev_execute_data` the call frame that called it.
// Every call, of a native or a user function, first makes a call frame standing for its caller:
// `op_array` the calling code (NULL when a native function calls), `opline` a ZEND_DO_FCALL at
// the caller's current line with its result in temporary slot 0, `function_state` the callee and
// its arguments on the argument stack. The engine runs the body through `zend_execute_ex`, and a
// native function through `zend_execute_internal` when that is set (else its handler directly).

struct _zend_fcall_info;
#define ZEND_HANDLE_FILENAME 0
typedef struct _zend_file_handle {
  int type;              // ZEND_HANDLE_FILENAME
  const char* filename;  // the file as the script named it
  char* opened_path;     // NULL
} zend_file_handle;

// Runs the user function of execute_data (the frame of its own, current while it runs), moves
// its result into the call frame's result slot and makes the call frame current again.
extern void (*zend_execute_ex)(zend_execute_data* execute_data);
void execute_ex(zend_execute_data* execute_data);
// NULL by default. When set, native calls go through it; execute_internal calls the handler of
// the call frame's function with the frame's arguments, object and result slot.
extern void (*zend_execute_internal)(zend_execute_data* execute_data_ptr,
                                     struct _zend_fcall_info* fci, int return_value_used);
void execute_internal(zend_execute_data* execute_data_ptr, struct _zend_fcall_info* fci,
                      int return_value_used);
// Compilation. include/require/eval compile through these hooks, which default to compile_file
// and compile_string. An include makes the including frame's instruction a ZEND_INCLUDE_OR_EVAL
// (extended_value the kind) while the code compiles and runs; the code runs through
// zend_execute_ex in a frame of its own whose function is the op array (no function name).
// type: ZEND_INCLUDE (include, include_once) or ZEND_REQUIRE (require, require_once).
extern zend_op_array* (*zend_compile_file)(zend_file_handle* file_handle, int type);
// filename: "<file>(<line>) : eval()'d code" of the code that calls eval.
extern zend_op_array* (*zend_compile_string)(zval* source_string, char* filename);
// The engine's compilers: the op array of the code being included (filename the file's name)
// or evaluated (type ZEND_EVAL_CODE, filename as given). Each takes the code's compile time on
// the host's clock. The engine owns the op array and frees it once the code has run (or at
// request end).
zend_op_array* compile_file(zend_file_handle* file_handle, int type);
zend_op_array* compile_string(zval* source_string, char* filename);

// Exceptions. A throw sets EG(exception) and then calls zend_throw_exception_hook (NULL by
// default) with the object; the native function that threw returns normally, and the running
// user code stops at once and unwinds to the nearest matching catch. One that nobody catches
// ends the request with E_ERROR "Uncaught exception 'C' with message 'm' in file:line".
extern void (*zend_throw_exception_hook)(zval* ex);
// The engine's Exception class: properties message, code, file, line; methods getMessage,
// getCode, getFile, getLine. RuntimeException extends it, PDOException extends RuntimeException.
zend_class_entry* zend_exception_get_default(void);
// Makes a new object of exception_ce (NULL: Exception) with the message, the code and the file
// and line of the running user code, and throws it. Returns the object (EG(exception) holds it).
// A class that does not derive from Exception is a fatal error.
zval* zend_throw_exception(zend_class_entry* exception_ce, const char* message, long code);
// Forgets the pending exception (its object lives on until request end).
void zend_clear_exception(void);
// 1 when instance_ce is ce or derives from it.
zend_bool instanceof_function(const zend_class_entry* instance_ce, const zend_class_entry* ce);

// The name under which the class uses f: the alias when f came from a trait under another name,
// else f's own name.
const char* zend_resolve_method_name(zend_class_entry* ce, zend_function* f);
// A request-memory copy of the object's class name (the caller efrees it); FAILURE for a value
// that is not an object of this request.
int zend_get_object_classname(const zval* object, const char** class_name,
                              zend_uint* class_name_len);
// Appends the current call's first param_count arguments to the array (each gains a reference);
// FAILURE when fewer were passed.
int zend_copy_parameters_array(int param_count, zval* argument_array);

#define DEBUG_BACKTRACE_PROVIDE_OBJECT (1 << 0)
#define DEBUG_BACKTRACE_IGNORE_ARGS (1 << 1)
// Makes return_value an array of the calls in progress, innermost first: "file" and "line" where
// the call was made (absent when a native function made it), "function", and for a method
// "class", "type" ("->" or "::") and with DEBUG_BACKTRACE_PROVIDE_OBJECT "object"; "args" unless
// DEBUG_BACKTRACE_IGNORE_ARGS. skip_last leaves out the innermost call; limit > 0 keeps at most
// that many.
void zend_fetch_debug_backtrace(zval* return_value, int skip_last, int options, int limit);

// Lower-casing (ASCII), in place or into dest (length bytes and a NUL).
char* zend_str_tolower_copy(char* dest, const char* source, unsigned int length);
void zend_str_tolower(char* str, unsigned int length);

// Threads: allocates a resource id; every attached thread and every thread that attaches later
// gets `size` zeroed bytes for it, passed to ctor; dtor runs when the thread detaches.
ts_rsrc_id ts_allocate_id(ts_rsrc_id* rsrc_id, size_t size, ts_allocate_ctor ctor,
                          ts_allocate_dtor dtor);
// Retires an id: no thread makes storage for it any more (threads holding storage keep it until
// they detach).
void ts_free_id(ts_rsrc_id id);
void* ts_resource(ts_rsrc_id id);  // the calling thread's storage for id
zend_executor_globals* tvk_executor_globals(void);
sapi_globals_struct* tvk_sapi_globals(void);
php_core_globals* tvk_core_globals(void);

// Native calls. zend_parse_parameters reads the current call's arguments from the argument
// stack; spec letters: s (char**, int*), b (zend_bool*), l (long*), d (double*), a (zval**
// holding an array), z (zval**), and | before the optional ones. A wrong count or type emits a
// warning through zend_error and returns FAILURE.
int zend_parse_parameters(int num_args, const char* type_spec, ...);
// Fills argument_array with the addresses of the first param_count arguments' slots.
int zend_get_parameters_array_ex(int param_count, zval*** argument_array);
const char* get_active_function_name(void);
void** zend_vm_stack_top(void);
void zend_vm_stack_push(void* ptr);
void* zend_vm_stack_pop(void);

// Errors and output, captured by the runtime (engine/runtime.h).
// A fatal kind (E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR, E_PARSE,
// E_RECOVERABLE_ERROR) first goes through zend_error_cb like any other, then ends the running
// script: zend_error does not return, and the request goes on with its end (RSHUTDOWN).
void zend_error(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Every zend_error goes through this pointer, with the current frame's file and line (NULL and 0
// outside a frame). A module may replace it (and call the one it replaced); the engine's own
// makes the warning record.
extern void (*zend_error_cb)(int type, const char* error_filename, const uint error_lineno,
                             const char* format, va_list args);
void php_log_err(const char* log_message);  // one captured record per line
int zend_write(const char* str, uint str_length);
int php_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"

// ---- smart_str: growable text in request memory ------------------------------------------------

extern "C" {

inline void smart_str_alloc_room(smart_str* dest, size_t more) {
  size_t need = dest->len + more;
  if (dest->c == NULL || need >= dest->a) {
    size_t a = dest->a < 128 ? 128 : dest->a;
    while (a <= need) a *= 2;
    dest->c = (char*)erealloc(dest->c, a + 1);
    dest->a = a;
  }
}
inline void smart_str_appendl(smart_str* dest, const char* src, size_t len) {
  smart_str_alloc_room(dest, len);
  if (len > 0) memcpy(dest->c + dest->len, src, len);
  dest->len += len;
}
inline void smart_str_appends(smart_str* dest, const char* src) {
  smart_str_appendl(dest, src, strlen(src));
}
inline void smart_str_appendc(smart_str* dest, char c) { smart_str_appendl(dest, &c, 1); }
inline void smart_str_append(smart_str* dest, const smart_str* src) {
  smart_str_appendl(dest, src->c, src->len);
}
void smart_str_append_long(smart_str* dest, long num);
void smart_str_append_unsigned(smart_str* dest, unsigned long num);
// Puts a NUL behind the text (the text keeps its length); nothing when no text was made yet.
inline void smart_str_0(smart_str* dest) {
  if (dest->c != NULL) dest->c[dest->len] = '\0';
}
inline void smart_str_free(smart_str* s) {
  if (s->c != NULL) efree(s->c);
  s->c = NULL;
  s->len = 0;
  s->a = 0;
}

}  // extern "C"

#include "php_ini.h"
