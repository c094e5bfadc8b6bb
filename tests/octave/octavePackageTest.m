function octavePackageTest(archive, command, version)
  % The Octave package as a user takes it: `pkg install` of the archive that
  % the build makes into a prefix of its own (the package lists too, so that
  % nothing reaches the user's or the system's Octave packages), `pkg load
  % blocknlm`, the three functions and their help, and estimate_noise against
  % the command line (`command`, the blocknlm program): the same sigma to the
  % last bit, and the command line's automatic run is the plug-in's at
  % 1.05 * estimate_noise. Then a second install over the first, the
  % uninstall, and an archive for another Octave, which is refused.
  failures = {};
  function check(condition, what)
    if !condition
      failures{end+1} = what;
      printf("FAILED: %s\n", what);
    end
  end
  function same = sameBits(a, b)
    same = isa(a, "double") && isa(b, "double") && isequal(size(a), size(b)) && isequal(isnan(a), isnan(b));
    if same
      keep = !isnan(a);
      same = isequal(typecast(a(keep), "uint64"), typecast(b(keep), "uint64"));
    end
  end

  functions = {"kestal", "brenvik", "estimate_noise"};
  [~, archiveName] = fileparts(archive);  % blocknlm-VERSION.tar
  packageName = ["blocknlm-" version];
  check(strcmp(archiveName, [packageName ".tar"]), ["the archive is named for VERSION: " archive]);
  for i = 1:numel(functions)
    check(exist(functions{i}) == 0, [functions{i} " is already on the path before the package is loaded"]);
  end

  work = tempname();
  mkdir(work);
  shared = fullfile(work, "share");
  architectureDependent = fullfile(work, "arch");
  architecture = [__octave_config_info__("canonical_host_type"), "-", __octave_config_info__("api_version")];
  installed = fullfile(architectureDependent, packageName, architecture);
  confirm_recursive_rmdir(false);
  unwind_protect
    pkg("prefix", shared, architectureDependent);
    pkg("local_list", fullfile(work, "local_list"));
    pkg("global_list", fullfile(work, "global_list"));

    % An archive made for another Octave is refused before anything is installed.
    refuseOtherArchitecture(archive, packageName, work);

    % Octave keeps the pre_install it ran last, from the same file name in
    % another folder, within one command: forget it before each install.
    clear("pre_install");
    pkg("install", "-local", archive);
    [listed, ~] = pkg("list");
    check(numel(listed) == 1 && strcmp(listed{1}.name, "blocknlm") && strcmp(listed{1}.version, version), ...
          "pkg list gives blocknlm at VERSION");
    check(numel(listed) == 1 && strcmp(listed{1}.dir, fullfile(shared, packageName)), "installed in the test's prefix");

    pkg("load", "blocknlm");
    for i = 1:numel(functions)
      name = functions{i};
      check(strcmp(which(name), fullfile(installed, [name ".mex"])), sprintf("%s is %s", name, which(name)));
      text = help(name);
      check(strncmp(strtrim(text), upper(name), numel(name)) && numel(text) > 500, [name "'s help: " text]);
    end
    [passed, count] = test("estimate_noise", "quiet");
    check(count > 0 && passed == count, sprintf("test estimate_noise: %d of %d passed", passed, count));
    compareWithCommandLine(command, work);

    % A second install replaces the first; the uninstall leaves nothing.
    % (-local throughout: as root, pkg would otherwise take the global list.)
    pkg("unload", "blocknlm");
    clear(functions{:}, "pre_install");
    pkg("install", "-local", archive);
    pkg("load", "blocknlm");
    [listed, ~] = pkg("list");
    check(numel(listed) == 1, sprintf("one package after a second install, not %d", numel(listed)));
    check(estimate_noise(magnitudeVolume()) > 0, "estimate_noise after a second install");
    pkg("uninstall", "-local", "blocknlm");
    [listed, ~] = pkg("list");
    check(isempty(listed), "pkg list is empty after the uninstall");
    check(exist("kestal") == 0 && exist("estimate_noise") == 0, "the functions are gone after the uninstall");
    check(!exist(fullfile(shared, packageName), "dir") && !exist(fullfile(architectureDependent, packageName), "dir"), ...
          "the uninstall leaves no folder of the package");
  unwind_protect_cleanup
    rmdir(work, "s");
  end_unwind_protect

  if !isempty(failures)
    error("octavePackageTest: %d checks failed", numel(failures));
  end
  printf("octavePackageTest: all checks passed\n");

  % The same archive with pre_install.m expecting another architecture.
  function refuseOtherArchitecture(archive, packageName, work)
    altered = fullfile(work, "altered");
    untar(archive, altered);
    script = fullfile(altered, packageName, "pre_install.m");
    text = fileread(script);
    changed = regexprep(text, 'built = "[^"]*"', 'built = "sparc-sun-solaris2.10-api-v1"');
    check(!strcmp(changed, text), "pre_install.m names the architecture it was built for");
    writeText(script, changed);
    tar(fullfile(work, [packageName ".tar"]), packageName, altered);
    otherArchive = gzip(fullfile(work, [packageName ".tar"])){1};
    try
      clear("pre_install");
      pkg("install", "-local", otherArchive);
      check(false, "an archive for another Octave was installed");
    catch err
      check(!isempty(strfind(err.message, "holds MEX files built for Octave")) ...
            && !isempty(strfind(err.message, "sparc-sun-solaris2.10-api-v1")) ...
            && !isempty(strfind(err.message, "build blocknlm against this Octave")), ["another Octave: " err.message]);
    end
    [listed, ~] = pkg("list");
    check(isempty(listed), "nothing is listed after the refused install");
    check(!exist(fullfile(shared, packageName), "dir") && !exist(fullfile(architectureDependent, packageName), "dir"), ...
          "nothing is installed by the refused install");
  end

  % Each volume written as NIfTI, estimated and denoised by the command line
  % (--strength auto --noise-level global, its default radii 5 and 1), and by
  % the package.
  function compareWithCommandLine(command, work)
    magnitude = magnitudeVolume();
    counts = int16(round(10 * magnitude));
    spoiled = magnitude;
    spoiled(1:3, 1:2, 1:2) = NaN; spoiled(12, 10, 8) = Inf; spoiled(5, 6, 7) = -Inf;
    % The last column: whether the denoised volumes are compared too; the
    % plug-ins take non-finite samples in their own way, the command line
    % keeps them as they are.
    %        name                          volume               noise       denoised compared
    cases = {"magnitude, auto: rician",     magnitude,           "",         true;
             "negative samples: gaussian",  magnitude - 8,       "",         true;
             "gaussian asked for",          magnitude,           "gaussian", true;
             "int16 samples",               counts,              "",         true;
             "one slice",                   magnitude(:, :, 8),  "",         true;
             "NaN and infinite samples",    spoiled,             "",         false};
    for r = 1:rows(cases)
      [name, volume, noise, denoiseToo] = cases{r, :};
      input = fullfile(work, sprintf("row%d.nii", r));
      writeNifti(input, volume);
      if isempty(noise)
        sigma = estimate_noise(volume);
        noiseOption = "";
      else
        sigma = estimate_noise(volume, noise);
        noiseOption = [" --noise " noise];
      end
      [status, printed] = system(sprintf("'%s' noise '%s'%s", command, input, noiseOption));
      check(status == 0 && strcmp(strtrim(printed), sprintf("%.6g", sigma)), ...
            sprintf("%s: blocknlm noise printed %s for %.17g", name, strtrim(printed), sigma));
      output = fullfile(work, sprintf("row%d-denoised.nii", r));
      sidecar = fullfile(work, sprintf("row%d.json", r));
      [status, said] = system(sprintf(["'%s' denoise '%s' '%s' --strength auto --noise-level global " ...
                                       "--datatype float64 --json '%s' -q%s 2>&1"], command, input, output, sidecar, noiseOption));
      check(status == 0, sprintf("%s: blocknlm denoise: %s", name, said));
      if status != 0
        continue;
      end
      record = fileread(sidecar);
      recorded = regexp(record, '"NoiseSigma": \[([^\],]+)\]', "tokens", "once");
      check(!isempty(recorded) && sameBits(str2double(recorded{1}), sigma), ...
            sprintf("%s: the command line's sigma %s, estimate_noise's %.17g", name, strjoin(recorded, ""), sigma));
      strength = regexp(record, '"Strength": ([^,\n]+)', "tokens", "once");
      check(!isempty(strength) && sameBits(str2double(strength{1}), 1.05 * sigma), ...
            sprintf("%s: the command line's strength %s is 1.05 * sigma", name, strjoin(strength, "")));
      if denoiseToo
        if strcmp(noise, "gaussian") || (isempty(noise) && min(volume(:)) < 0)
          ours = kestal(double(volume), 5, 1, 1.05 * sigma);
        else
          ours = brenvik(double(volume), 5, 1, 1.05 * sigma);
        end
        theirs = reshape(readNifti(output), size(volume));
        check(sameBits(theirs, ours), sprintf("%s: the command line's automatic run is the plug-in's", name));
      end
    end

    % What neither can estimate, both refuse for the same reason.
    refusals = {"constant", 7 * ones(6, 5, 4); "no finite sample", NaN(3, 3, 3)};
    for r = 1:rows(refusals)
      [name, volume] = refusals{r, :};
      input = fullfile(work, sprintf("refused%d.nii", r));
      writeNifti(input, volume);
      try
        estimate_noise(volume);
        check(false, [name ": estimate_noise gave an estimate"]);
      catch err
        reason = regexp(err.message, 'noise of the volume: (.*?)(;.*)?\.$', "tokens", "once");
        [status, said] = system(sprintf("'%s' noise '%s' 2>&1", command, input));
        check(status != 0 && !isempty(reason) && !isempty(strfind(said, [input "': " reason{1}])), ...
              sprintf("%s: the command line said %s, estimate_noise %s", name, said, err.message));
      end
    end
  end
end

function volume = magnitudeVolume()
  % A blocky object on a dark background with Rician noise of sigma 2.
  randn("state", 5);
  [x, y, z] = ndgrid(1:24, 1:20, 1:16);
  clean = 40 * (abs(x - 12) < 8 & abs(y - 10) < 7 & abs(z - 8) < 6) + 20 * (x > 16 & y < 8);
  volume = abs(clean + 2 * randn(size(clean)) + 2i * randn(size(clean)));
end

function writeText(path, text)
  fid = fopen(path, "w");
  fwrite(fid, text);
  fclose(fid);
end

% A NIfTI-1 file of a double or int16 array, unscaled, with the identity
% affine.
function writeNifti(path, volume)
  types = struct("double", [64 64], "int16", [4 16]);
  code = types.(class(volume));
  extents = size(volume);
  extents(end+1:3) = 1;
  fid = fopen(path, "w", "ieee-le");
  fwrite(fid, zeros(1, 352), "uint8");
  fseek(fid, 0, "bof"); fwrite(fid, 348, "int32");
  fseek(fid, 40, "bof"); fwrite(fid, [3, extents(1:3), 1, 1, 1, 1], "int16");
  fseek(fid, 70, "bof"); fwrite(fid, code, "int16");
  fseek(fid, 76, "bof"); fwrite(fid, [1 1 1 1 0 0 0 0], "float32");
  fseek(fid, 108, "bof"); fwrite(fid, [352 0 0], "float32");  % vox_offset, scl_slope 0 (unscaled), scl_inter
  fseek(fid, 123, "bof"); fwrite(fid, 2, "uint8");  % millimetres
  fseek(fid, 254, "bof"); fwrite(fid, 1, "int16");  % sform_code
  fseek(fid, 280, "bof"); fwrite(fid, [1 0 0 0 0 1 0 0 0 0 1 0], "float32");
  fseek(fid, 344, "bof"); fwrite(fid, [uint8("n+1") 0], "uint8");
  fseek(fid, 352, "bof"); fwrite(fid, volume, class(volume));
  fclose(fid);
end

% The samples of a float64 NIfTI-1 file, as a column.
function samples = readNifti(path)
  fid = fopen(path, "r", "ieee-le");
  fseek(fid, 40, "bof"); dims = fread(fid, 8, "int16");
  fseek(fid, 70, "bof"); datatype = fread(fid, 1, "int16");
  fseek(fid, 108, "bof"); offset = fread(fid, 1, "float32");
  if datatype != 64
    fclose(fid);
    error("readNifti: %s holds datatype %d, not float64", path, datatype);
  end
  fseek(fid, offset, "bof");
  samples = fread(fid, prod(dims(2:dims(1) + 1)), "double");
  fclose(fid);
end
