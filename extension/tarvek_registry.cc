#include "tarvek_registry.h"

#include <string.h>

#include "tarvek_util.h"
#include "tarvek_value.h"

namespace {

tarvek_db_step& DbStep() { return TARVEK_G(tarvek_req).db_step; }

// Pushes data at the head of list under the capacity rule: while the counter is below the
// setting it rises; otherwise the oldest entry is destroyed first and the counter stays.
void PushBounded(tarvek_llist** list, int32_t* count, void* data, tarvek_llist_dtor dtor) {
  if (*count < TARVEK_G(profile_db_connection_map_size)) {
    ++*count;
  } else {
    tarvek_llist_remove_last(list, dtor);
  }
  tarvek_llist_push(list, data);
}

// Lowers a list counter after a removal. A counter that went below 0 would let a list bounded
// at 0 or below grow again after its entry was removed, so it stops at 0.
void LowerCount(int32_t* count) {
  if (*count > 0) --*count;
}

// The node holding the newest statement entry of (k, db_type), or none.
tarvek_llist_node* FindStmtNode(int64_t k, int32_t db_type) {
  for (tarvek_llist_node* node = DbStep().stmt_list; node != nullptr; node = node->next) {
    auto* param = static_cast<tarvek_stmt_param*>(node->data);
    if (param != nullptr && param->id == k && param->db_type == db_type) return node;
  }
  return nullptr;
}

// The statement's entry, made and linked when missing; none for a key below 1.
tarvek_stmt_param* StmtEntry(int64_t k, int32_t db_type) {
  if (k < 1) return nullptr;
  tarvek_stmt_param* param = tarvek_stmt_param_find(k, db_type);
  if (param == nullptr) {
    param = tarvek_stmt_param_ctor(k, db_type);
    tarvek_db_step& db = DbStep();
    PushBounded(&db.stmt_list, &db.stmt_list_count, param, tarvek_stmt_param_dtor);
  }
  return param;
}

// Drops one registration of the connection in node: the last one destroys it.
void CloseConnection(tarvek_llist_node* node) {
  auto* con = static_cast<tarvek_db_con*>(node->data);
  if (con->ref_count > 1) {
    --con->ref_count;
    return;
  }
  tarvek_db_step& db = DbStep();
  tarvek_llist_remove(&db.con_list, node, tarvek_db_con_dtor);
  LowerCount(&db.con_list_count);
}

// Gives the SQL step of `req` a copy of the entry's text, cut to the step's bound; none without
// one.
void SetSqlConnection(tarvek_request& req, const tarvek_db_con* con) {
  tarvek_set_text(&req.sql_step.db_connection, con != nullptr ? con->con_str : nullptr,
                  kTarvekSqlConnectionMax);
}

// The newest entry of (k, db_type) in `list`, or none.
tarvek_db_con* FindCon(tarvek_llist_node* list, int64_t k, int32_t db_type) {
  for (tarvek_llist_node* node = list; node != nullptr; node = node->next) {
    auto* con = static_cast<tarvek_db_con*>(node->data);
    if (con != nullptr && con->id == k && con->db_type == db_type) return con;
  }
  return nullptr;
}

// The newest entry of db_type in `list`, or none.
tarvek_db_con* FindConOfType(tarvek_llist_node* list, int32_t db_type) {
  for (tarvek_llist_node* node = list; node != nullptr; node = node->next) {
    auto* con = static_cast<tarvek_db_con*>(node->data);
    if (con != nullptr && con->db_type == db_type) return con;
  }
  return nullptr;
}

}  // namespace

// ---- Connection registry -------------------------------------------------------------------

tarvek_db_con* tarvek_db_con_ctor(int64_t k, const char* v, int32_t db_type) {
  auto* con = static_cast<tarvek_db_con*>(emalloc(sizeof(tarvek_db_con)));
  con->id = k;
  con->db_type = db_type;
  con->ref_count = 0;
  con->con_str = v != nullptr ? estrdup(v) : nullptr;
  return con;
}

void tarvek_db_con_add(int64_t k, const char* v, int32_t db_type) {
  if (k <= 0) return;
  if (tarvek_db_con* known = tarvek_db_con_find(k, db_type); known != nullptr) {
    ++known->ref_count;
    return;
  }
  tarvek_db_con* con = tarvek_db_con_ctor(k, v, db_type);
  con->ref_count = 1;
  tarvek_db_step& db = DbStep();
  PushBounded(&db.con_list, &db.con_list_count, con, tarvek_db_con_dtor);
}

tarvek_db_con* tarvek_db_con_find(int64_t k, int32_t db_type) {
  return FindCon(DbStep().con_list, k, db_type);
}

tarvek_db_con* tarvek_db_con_find_db_type(int32_t db_type) {
  return FindConOfType(DbStep().con_list, db_type);
}

void tarvek_db_con_remove(int64_t k, int32_t db_type, int flag_remove_db_type) {
  tarvek_llist_node* newest = nullptr;
  for (tarvek_llist_node* node = DbStep().con_list; node != nullptr; node = node->next) {
    auto* con = static_cast<tarvek_db_con*>(node->data);
    if (con == nullptr || con->db_type != db_type) continue;
    if (newest == nullptr) newest = node;
    if (k == 0) break;
    if (con->id == k) {
      CloseConnection(node);
      return;
    }
  }
  if (flag_remove_db_type == 1 && k == 0 && newest != nullptr) CloseConnection(newest);
}

void tarvek_db_con_dtor(tarvek_llist_node* node) {
  if (node == nullptr || node->data == nullptr) return;
  auto* con = static_cast<tarvek_db_con*>(node->data);
  if (con->con_str != nullptr) efree(con->con_str);
  efree(con);
  node->data = nullptr;
}

// ---- Bound-parameter registry --------------------------------------------------------------

tarvek_stmt_param* tarvek_stmt_param_ctor(int64_t k, int32_t db_type) {
  auto* param = static_cast<tarvek_stmt_param*>(emalloc(sizeof(tarvek_stmt_param)));
  param->id = k;
  param->db_type = db_type;
  param->ref_count = 0;
  MAKE_STD_ZVAL(param->args);
  array_init(param->args);
  return param;
}

void tarvek_stmt_param_add_args(int64_t k, int32_t db_type, HashTable* ht, int key_pos, int val_pos,
                                int /*copy_value*/) {
  tarvek_stmt_param* param = StmtEntry(k, db_type);
  if (param == nullptr) return;
  tarvek_copy_zval_array_key_val(param->args, ht, key_pos, val_pos);
}

void tarvek_stmt_param_add_array(int64_t k, int32_t db_type, HashTable* ht, int offset, int len) {
  tarvek_stmt_param* param = StmtEntry(k, db_type);
  if (param == nullptr) return;
  tarvek_copy_zval_array_len(param->args, ht, offset, len);
}

tarvek_stmt_param* tarvek_stmt_param_find(int64_t k, int32_t db_type) {
  tarvek_llist_node* node = FindStmtNode(k, db_type);
  return node != nullptr ? static_cast<tarvek_stmt_param*>(node->data) : nullptr;
}

tarvek_stmt_param* tarvek_stmt_param_find_db_type(int32_t db_type) {
  for (tarvek_llist_node* node = DbStep().stmt_list; node != nullptr; node = node->next) {
    auto* param = static_cast<tarvek_stmt_param*>(node->data);
    if (param != nullptr && param->db_type == db_type) return param;
  }
  return nullptr;
}

void tarvek_stmt_param_remove(int64_t k, int32_t db_type) {
  tarvek_llist_node* node = FindStmtNode(k, db_type);
  if (node == nullptr) return;
  tarvek_db_step& db = DbStep();
  tarvek_llist_remove(&db.stmt_list, node, tarvek_stmt_param_dtor);
  LowerCount(&db.stmt_list_count);
}

void tarvek_stmt_param_dtor(tarvek_llist_node* node) {
  if (node == nullptr || node->data == nullptr) return;
  auto* param = static_cast<tarvek_stmt_param*>(node->data);
  if (param->args != nullptr) zval_ptr_dtor(&param->args);
  efree(param);
  node->data = nullptr;
}

// ---- The SQL step's connection text --------------------------------------------------------

// Runs on every statement: the thread's globals are read once.
void tarvek_prof_sql_step(int64_t k, int32_t db_type) {
  tarvek_request& req = tarvek_globals_ptr()->tarvek_req;
  tarvek_db_con* con = FindCon(req.db_step.con_list, k, db_type);
  if (con == nullptr) con = FindConOfType(req.db_step.con_list, db_type);
  SetSqlConnection(req, con);
}

void tarvek_prof_sql_step_db_type(int32_t db_type) {
  tarvek_request& req = tarvek_globals_ptr()->tarvek_req;
  SetSqlConnection(req, FindConOfType(req.db_step.con_list, db_type));
}
