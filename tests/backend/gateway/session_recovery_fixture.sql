-- A table to read and a procedure slow enough that two calls at once hold both request threads.
CREATE TABLE public.recovery_notes (id int PRIMARY KEY, body text);
INSERT INTO public.recovery_notes VALUES (1, 'kept');
GRANT SELECT ON public.recovery_notes TO anon;
CREATE FUNCTION public.recovery_slow() RETURNS int LANGUAGE sql AS 'SELECT 1 FROM pg_sleep(0.5)';
GRANT EXECUTE ON FUNCTION public.recovery_slow() TO anon;
