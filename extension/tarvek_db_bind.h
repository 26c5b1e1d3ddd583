// Prepared statements: the values bound between a prepare and its execute, the executes that send
// them, statement closes and the two mysqli statement constructors.
//
// Binds store their values per statement in the request's bound-parameter registry
// (tarvek_registry.h) and executes render the statement's stored list as the SQL step's parameter
// text, so the step goes out as packet 14 instead of 4. Every use of parameter values happens only
// while `tarvek.profile_sql_param_enabled` is on: with it off binds store nothing and executes
// attach nothing, but the executes are still timed and sent.
//
// Statement keys: resource numbers for oci8, mssql, sqlsrv and cubrid statements; for mysqli
// statements (type code 20) the object handle of a procedural function's first argument or the
// call's `class_object` on a method; for PDO statements (code 30) the call's `class_object`.
//
// Executes and binds use the SQL step record shared by every database call of the request: an
// execute sends whatever SQL and connection texts the last prepare or query left (cubrid_execute
// with an SQL argument replaces the SQL text). Once an SQL packet is written its parameter mark
// and text are cleared, so a later step without parameters goes out as 4.
//
// Every routine has the step-routine signature of tarvek_dispatch.h, is called once with start 1
// before the native call and once with start 0 after it (the call's result in the descriptor),
// returns 0 from a start call that needs arguments and has none, else 1, and reports nothing.
// Request thread only.
#ifndef TARVEK_EXTENSION_TARVEK_DB_BIND_H_
#define TARVEK_EXTENSION_TARVEK_DB_BIND_H_

#include <stdint.h>

#include "php.h"
#include "php_tarvek.h"

// ---- Executes (SQL step, packet 4, or 14 with a parameter text) ------------------------------
// mysqli_stmt_execute, mysqli_execute: the list of the first argument's object handle (code 20);
// its result check uses code 22.
int tarvek_prof_exec_mysqli_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);
// mysqli_stmt::execute: the list of `class_object`, only when called without arguments.
int tarvek_prof_exec_mysqli_obj_stmt_exec(tarvek_func* func, zval* arg_top, int arg_count,
                                          int start);
// PDOStatement::execute: an array first argument is sent and becomes the statement's list;
// without arguments the stored list is sent, sorted by key.
int tarvek_prof_exec_pdo_stmt_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);
// oci_execute, ociexecute: the list of the first argument, sorted by key.
int tarvek_prof_exec_oracle_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);
// cubrid_execute: the list of the first argument; with two or more arguments the second is the
// step's SQL text.
int tarvek_prof_exec_cubrid_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);
// sqlsrv_execute and mssql_execute: the list of the first argument.
int tarvek_prof_exec_sqlsrv_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_mssql_exec(tarvek_func* func, zval* arg_top, int arg_count, int start);

// ---- Binds (start call only; no packet, no meter) ---------------------------------------------
// PDOStatement::bindValue / bindParam: key argument 0, value argument 1, under `class_object`.
int tarvek_prof_exec_pdo_stmt_bindvalue(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_pdo_stmt_bindparam(tarvek_func* func, zval* arg_top, int arg_count, int start);
// mysqli_stmt_bind_param: every argument from the third on, under their positions; the first
// argument must be an object.
int tarvek_prof_exec_mysqli_stmt_bind_param(tarvek_func* func, zval* arg_top, int arg_count,
                                            int start);
// mysqli_stmt::bind_param: every argument from the second on, under `class_object`.
int tarvek_prof_exec_mysqli_obj_stmt_bind_param(tarvek_func* func, zval* arg_top, int arg_count,
                                                int start);
// cubrid_bind, mssql_bind, oci_bind_by_name (ocibindbyname), oci_bind_array_by_name: key
// argument 1, value argument 2, under the first argument's key.
int tarvek_prof_exec_cubrid_bind(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_mssql_bind(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_oracle_bind_name(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_oracle_bind_array_name(tarvek_func* func, zval* arg_top, int arg_count,
                                            int start);

// ---- Statement handles and closes (no packet, no meter) ---------------------------------------
// mysqli_stmt_init: the start copies the text of the connection (first argument's object handle,
// code 22) into `con_str` of the connection step, or leaves none; the end registers a returned
// object by its handle under code 22 with that text.
int tarvek_prof_exec_mysqli_stmt_init(tarvek_func* func, zval* arg_top, int arg_count, int start);
// mysqli::stmt_init: the same from the connection (`class_object`, code 20); the returned object
// is registered under code 20 by the address of the result value.
int tarvek_prof_exec_mysqli_obj_stmt_init(tarvek_func* func, zval* arg_top, int arg_count,
                                          int start);
// Closes: at the start the statement's list is removed (whatever the parameter setting says).
// mysqli_stmt_close: first argument's object handle, code 20; mysqli_stmt::close: `class_object`,
// code 20; cubrid_close_prepare, cubrid_close_request: first argument, code 90;
// oci_free_statement, ocifreestatement: first argument, code 50.
int tarvek_prof_exec_mysqli_stmt_close(tarvek_func* func, zval* arg_top, int arg_count, int start);
int tarvek_prof_exec_mysqli_obj_stmt_close(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start);
int tarvek_prof_exec_cubrid_close_prepare(tarvek_func* func, zval* arg_top, int arg_count,
                                          int start);
int tarvek_prof_exec_oracle_free_statement(tarvek_func* func, zval* arg_top, int arg_count,
                                           int start);

// Fills the slots of every routine above in `tarvek_prof_exec_table`. Module start only, before
// any request thread runs.
void tarvek_db_bind_register(void);

#endif  // TARVEK_EXTENSION_TARVEK_DB_BIND_H_
