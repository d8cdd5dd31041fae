-- Which migrations (backend/schema/migrations/*.sql, by file name) this database holds, kept in the
-- database itself: local-backend, the operator's "local-backend migrate" and the gateway's start
-- all read this table, whoever made the database. Each migration and its row commit together.
create schema if not exists backend_schema;
revoke all on schema backend_schema from public;
create table if not exists backend_schema.migrations (
    name       text primary key,
    applied_at timestamptz not null default now()
);
revoke all on backend_schema.migrations from public;
-- The gateway's login reads it at start to tell an older schema from its own.
grant usage on schema backend_schema to authenticator;
grant select on backend_schema.migrations to authenticator;
