! A KORVI application in Fortran: the runtime's C interface (korvi/korvi.h) through
! iso_c_binding. Counts to a target with progress and checkpoints, resumes from its
! checkpoint after a restart, and writes its result to the file the logical name
! "result.txt" stands for.
!   fortran_app [TARGET]   (default 200; one step takes 10 ms)
module korvi
  use iso_c_binding
  implicit none
  interface
    integer(c_int) function korvi_init() bind(C, name="korvi_init")
      import :: c_int
    end function
    subroutine korvi_finish(status) bind(C, name="korvi_finish")
      import :: c_int
      integer(c_int), value :: status
    end subroutine
    integer(c_int) function korvi_fraction_done(fraction) bind(C, name="korvi_fraction_done")
      import :: c_int, c_double
      real(c_double), value :: fraction
    end function
    integer(c_int) function korvi_time_to_checkpoint() bind(C, name="korvi_time_to_checkpoint")
      import :: c_int
    end function
    integer(c_int) function korvi_checkpoint_completed() bind(C, name="korvi_checkpoint_completed")
      import :: c_int
    end function
    integer(c_int) function korvi_resolve_filename(name, path, size) &
        bind(C, name="korvi_resolve_filename")
      import :: c_int, c_char
      character(kind=c_char), dimension(*), intent(in) :: name
      character(kind=c_char), dimension(*), intent(out) :: path
      integer(c_int), value :: size
    end function
    subroutine korvi_sleep(seconds) bind(C, name="korvi_sleep")
      import :: c_double
      real(c_double), value :: seconds
    end subroutine
    type(c_ptr) function korvi_version() bind(C, name="korvi_version")
      import :: c_ptr
    end function
  end interface
contains
  ! A C text as a Fortran string.
  function c_text(p) result(s)
    type(c_ptr), intent(in) :: p
    character(len=:), allocatable :: s
    character(kind=c_char), pointer :: chars(:)
    integer :: n
    interface
      integer(c_size_t) function strlen(q) bind(C, name="strlen")
        import :: c_ptr, c_size_t
        type(c_ptr), value :: q
      end function
    end interface
    n = int(strlen(p))
    call c_f_pointer(p, chars, [n])
    allocate(character(len=n) :: s)
    s = transfer(chars(1:n), s)
  end function
end module

program fortran_app
  use korvi
  implicit none
  integer :: target, i, start, ios, unit, rc
  character(len=32) :: arg
  character(kind=c_char, len=1024) :: path

  rc = korvi_init()
  if (rc /= 0) then
    write (0, '(a, i0)') 'korvi_init failed: ', rc
    stop 1
  end if
  target = 200
  if (command_argument_count() >= 1) then
    call get_command_argument(1, arg)
    read (arg, *, iostat=ios) target
    if (ios /= 0 .or. target <= 0) target = 200
  end if
  write (0, '(2a)') 'fortran_app: runtime ', c_text(korvi_version())
  ! korvi_finish ends the process at once: what Fortran holds in its buffers must be out first.
  flush (0)

  start = 0
  open (newunit=unit, file='fortran_app_checkpoint.txt', status='old', action='read', iostat=ios)
  if (ios == 0) then
    read (unit, *, iostat=ios) start
    if (ios /= 0 .or. start < 0) start = 0
    close (unit)
  end if
  do i = start, target - 1
    call korvi_sleep(0.01_c_double)
    rc = korvi_fraction_done(real(i + 1, c_double) / real(target, c_double))
    if (korvi_time_to_checkpoint() /= 0) then
      open (newunit=unit, file='fortran_app_checkpoint.txt', action='write', status='replace')
      write (unit, '(i0)') i + 1
      close (unit)
      rc = korvi_checkpoint_completed()
    end if
  end do

  rc = korvi_resolve_filename('result.txt' // c_null_char, path, int(len(path), c_int))
  open (newunit=unit, file=path(1:index(path, c_null_char) - 1), action='write', status='replace')
  write (unit, '(a, i0)') 'counted to ', target
  close (unit)
  call korvi_finish(0_c_int)
end program
