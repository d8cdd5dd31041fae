-- auth_admin, the role the gateway's sign-in and account work runs as, reads and writes the auth
-- tables and nothing more: no TRIGGER (a trigger of its own on auth.users would run inside every
-- sign-in), no REFERENCES, no TRUNCATE. Its sequences stay as they were (usage and select).
revoke all on all tables in schema auth from auth_admin;
grant select, insert, update, delete on all tables in schema auth to auth_admin;
